# Requests/s against connections for every server (776-byte file, keep-alive), drawn by bench/run.
# Variables: data (columns: connections, then median, lowest and highest of sunny, nginx, h2o
# and the floor in turn; NaN where a server's runs were void), out, note, and most:
# the most connections shown (256 for the first rows alone, 10000 for the whole sweep).
set terminal pngcairo size 900,560 font "sans,11"
set output out
set title "776-byte file over keep-alive: requests/s against connections\n{/*0.8 ".note."}"
set xlabel "connections"
set ylabel "requests/s (median; bars: fastest and slowest run)"
set logscale x 2
set xrange [0.7:most * 1.45]
if (most > 256) { set xtics ("1" 1, "16" 16, "64" 64, "256" 256, "1k" 1000, "3k" 3000, "10k" 10000) } else { set xtics (1, 4, 16, 64, 256) }
set yrange [0:*]
set format y "%.0s%c"
set grid ytics
set key top left
plot data using 1:2:3:4 with yerrorlines lw 2 pt 7 title "sunny", \
     data using 1:5:6:7 with yerrorlines lw 2 pt 5 title "nginx", \
     data using 1:8:9:10 with yerrorlines lw 2 pt 9 title "h2o", \
     data using 1:11:12:13 with yerrorlines lw 1 dt 2 pt 1 lc rgb "black" title "floor"
