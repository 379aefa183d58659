# The keyboard hears of the terminal's input and of its own deadlines through SIGIO.
handle SIGIO nostop noprint pass
