# Requests/s against server cores for every server (the core sweep: 776-byte file, keep-alive,
# 256 connections), drawn by bench/run. Variables: data (columns: cores, then median, lowest and
# highest of sunny, nginx, h2o and the floor in turn; NaN where a server's runs were void), out
# and note: where the servers and wrk ran.
set terminal pngcairo size 900,560 font "sans,11"
set output out
set title "776-byte file over keep-alive, 256 connections: requests/s against server cores\n{/*0.8 ".note."}"
set xlabel "server cores"
set ylabel "requests/s (median; bars: fastest and slowest run)"
set xrange [0.5:6.5]
set xtics (1, 2, 4, 6)
set yrange [0:*]
set format y "%.0s%c"
set grid ytics
set key top left
plot data using 1:2:3:4 with yerrorlines lw 2 pt 7 title "sunny", \
     data using 1:5:6:7 with yerrorlines lw 2 pt 5 title "nginx", \
     data using 1:8:9:10 with yerrorlines lw 2 pt 9 title "h2o", \
     data using 1:11:12:13 with yerrorlines lw 1 dt 2 pt 1 lc rgb "black" title "floor"
