# The sunny server as a container image: built on Debian 12, run on Debian 12 slim with only
# the libraries it links, as an unprivileged user in /var/lib/sunny, serving frontend/dist
# below it on port 8080. A derived image copies the front end in, or it is mounted there.
# sunny-alive beside it is the liveness check of packaging/kubernetes.yaml.
FROM docker.io/library/debian:12 AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends cmake ninja-build g++ \
      libsqlite3-dev libssl-dev libboost-dev \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
# Empty means the build tool's own choice (one job per core and two more).
ARG CMAKE_BUILD_PARALLEL_LEVEL=
RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSUNNY_BUILD_TESTS=OFF \
 && cmake --build /build --target sunny \
 && strip /build/sunny

FROM docker.io/library/debian:12-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends libsqlite3-0 libssl3 \
 && apt-get clean \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --uid 10001 --user-group --no-create-home --home-dir /var/lib/sunny \
      --shell /usr/sbin/nologin sunny \
 && install -d -o sunny -g sunny -m 0755 /var/lib/sunny \
 && install -d -m 0755 /var/lib/sunny/frontend/dist
COPY --from=build /build/sunny /usr/local/bin/sunny
COPY packaging/sunny-alive /usr/local/bin/sunny-alive
# The front end belongs to root and is only read; the database file is made in the working
# directory, which belongs to the server's user.
USER 10001:10001
WORKDIR /var/lib/sunny
EXPOSE 8080
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/sunny"]
