// Opens COM1 on the device given as the only argument, as the program would, and prints the
// message of a refusal. With --hold it keeps the port open until its input closes. Run by the
// refusal tests as another process, or as another user.

#include <QCoreApplication>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "serialport.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool hold = argc == 3 && std::string(argv[1]) == "--hold";
    if (argc != 2 && !hold) {
        std::fputs("usage: portprobe [--hold] DEVICE\n", stderr);
        return 2;
    }
    const QString device = QString::fromLocal8Bit(argv[argc - 1]);
    SerialPort port([device](int) { return device; });
    try {
        port.OpenPort(1);
    } catch (const std::runtime_error& error) {
        std::fputs(error.what(), stdout);
        return 1;
    }
    std::puts("opened");
    std::fflush(stdout);
    if (hold) {
        while (std::getchar() != EOF) {
        }
    }
    return 0;
}
