/* The floor of start-up: a C program that links nothing but the C library and does nothing. */
int main(void) {
    return 0;
}
