// Stores TEXT at the start of FILE (4 KiB at least) through a shared
// mapping, acknowledges it with a line in $TAVRIN_ACK, then makes
// FILE.done, and ends without msync:
//   mapped_store FILE TEXT
// Exit status 0, or 1 when a call failed.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3 || getenv("TAVRIN_ACK") == nullptr)
        return 2;
    const int fd = open(argv[1], O_RDWR);
    if (fd == -1)
        return 1;
    void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return 1;
    memcpy(map, argv[2], strlen(argv[2]));
    const std::string line = std::string(argv[2]) + "\n";
    const int ack = open(getenv("TAVRIN_ACK"), O_WRONLY | O_APPEND);
    if (ack == -1 || write(ack, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return 1;
    close(ack);
    const int done = open((std::string(argv[1]) + ".done").c_str(), O_WRONLY | O_CREAT, 0644);
    return done == -1 ? 1 : 0;
}
