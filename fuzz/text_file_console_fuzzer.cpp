// The text file of the console build, which writes its lines by length and ends a line written
// inside the file with 10 alone: the same target, on that build.
#include "text_file_fuzzer.cpp"
