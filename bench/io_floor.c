/* The I/O floor of one run: one read of the input record, one write of an
   output record of 127844 bytes, no arithmetic. What quelbrandt costs beyond
   this is its own. */
#include <fcntl.h>
#include <unistd.h>

static unsigned char buf[128480];

int main(void) {
    int in = open("vurtopo.dat", O_RDONLY);
    if (in < 0 || read(in, buf, sizeof buf) != (ssize_t)sizeof buf) return 127;
    close(in);
    /* Frame the first 127836 payload bytes as the output record. */
    static const unsigned char word[4] = {0x5C, 0xF3, 0x01, 0x00};
    for (int b = 0; b < 4; ++b) buf[b] = buf[127840 + b] = word[b];
    int out = open("fort.92", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || write(out, buf, 127844) != 127844) return 127;
    return close(out) == 0 ? 0 : 127;
}
