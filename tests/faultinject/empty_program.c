/* A static program that does nothing: the calls of the C library's start-up
   and exit, against which the calls of a run are counted. */
int main(void) { return 0; }
