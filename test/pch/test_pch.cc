// Compiles the shared test header once; the test programs reuse it.
int main() { return 0; }
