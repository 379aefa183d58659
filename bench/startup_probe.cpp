// An engine program that does nothing: running it costs the machine's boot and the memory
// manager's start-up (the probe of the DOS heap and the two heaps), then its shut-down.
int main() {
    return 0;
}
