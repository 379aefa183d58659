# The virtual PC delivers interrupts (the timer's, the keyboard's), the window's messages and the
# snapshot clock as real-time signals to the program's own thread, many times a second. gdb
# would stop at each of them; pass them on silently instead.
handle SIG34 SIG35 SIG36 SIG37 SIG38 SIG39 SIG40 SIG41 SIG42 SIG43 SIG44 SIG45 SIG46 SIG47 SIG48 SIG49 SIG50 SIG51 SIG52 SIG53 SIG54 SIG55 SIG56 SIG57 SIG58 SIG59 SIG60 SIG61 SIG62 SIG63 SIG64 nostop noprint pass
# The keyboard hears of the terminal's input and of its own deadlines through SIGIO.
handle SIGIO nostop noprint pass
