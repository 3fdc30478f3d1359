// A client that does not start: it ends with exit code 1 at once, printing nothing. The
// demo's broken update serves it, so the launcher puts the previous client back.
int main() { return 1; }
