// Holds a lock file as a running copy of the program does while it writes its settings: takes the
// lock at the path given, says "locked" on standard output, and keeps it until its standard input
// ends.

#include <QCoreApplication>
#include <QLockFile>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QLockFile lock(QString::fromLocal8Bit(argv[1]));
    if (!lock.tryLock(0))
        return 1;
    std::puts("locked");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
