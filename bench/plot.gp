# Plots bench/run's figures against the number of bots, server beside floor.
# usage: gnuplot -e "datafile='plot.dat'; outfile='latest.png'" bench/plot.gp
# Columns of datafile: bots, p99 tick spread server, floor (ms), CPU per tick
# server, floor (ms).
if (!exists("datafile")) datafile = 'plot.dat'
if (!exists("outfile")) outfile = 'latest.png'

if (strstrt(GPVAL_TERMINALS, "pngcairo") > 0) {
  set terminal pngcairo size 1200,500 font ",11"
} else {
  set terminal png size 1200,500
}
set output outfile

set multiplot layout 1,2 title "fernwick: server against the floor"
set logscale xy
set xlabel "bots"
set grid
set key top left
set style data linespoints

set title "p99 tick spread (last minus first arrival of one tick)"
set ylabel "ms"
plot datafile using 1:2 title "server" lw 2 pt 7, \
     datafile using 1:3 title "floor" lw 2 pt 5 dt 2

set title "CPU time per tick"
set ylabel "ms of CPU per 600 ms tick"
plot datafile using 1:4 title "server" lw 2 pt 7, \
     datafile using 1:5 title "floor" lw 2 pt 5 dt 2

unset multiplot
