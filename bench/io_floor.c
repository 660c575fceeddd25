/* The I/O floor of one run: one read of the input record, one write of an
   output record of 127844 bytes and one write of the run's two console lines,
   no arithmetic. What quelbrandt costs beyond this is its own. */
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
    if (close(out) != 0) return 127;
    /* The run's console lines, as the tool's stream sends them to a file: in one call. */
    static const char lines[] =
        " dimensions in FILLV           201          159          101\n"
        "          201          159\n";
    return write(1, lines, sizeof lines - 1) == (ssize_t)(sizeof lines - 1) ? 0 : 127;
}
