# Requests/s against connections for sunny, nginx and h2o (776-byte file, keep-alive), drawn by
# bench/run. Variables: data (columns: connections, then median, min and max of sunny, nginx and
# h2o in turn; NaN where a peer's runs were void), out, note.
set terminal pngcairo size 900,560 font "sans,11"
set output out
set title "776-byte file over keep-alive: requests/s against connections\n{/*0.8 ".note."}"
set xlabel "connections"
set ylabel "requests/s (median; bars: fastest and slowest run)"
set logscale x 2
set xrange [0.7:370]
set xtics (1, 4, 16, 64, 256)
set yrange [0:*]
set format y "%.0s%c"
set grid ytics
set key top left
plot data using 1:2:3:4 with yerrorlines lw 2 pt 7 title "sunny", \
     data using 1:5:6:7 with yerrorlines lw 2 pt 5 title "nginx", \
     data using 1:8:9:10 with yerrorlines lw 2 pt 9 title "h2o"
