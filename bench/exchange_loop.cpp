// Runs measurement exchanges on a device as the program does, for counting their system calls from
// outside (exchange_bench runs it under strace -c -f):
//   exchange_loop DEVICE N        N measurement readings of address 5 over the program's port
//   exchange_loop DEVICE N --raw  the same request and reply bytes, N times with plain poll and read
// Both first open the port and make one reading, so that a run with N = 0 is the part to subtract.
// Prints the readings that failed; exits 1 when any did.

#include <QCoreApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "deviceprotocol.h"
#include "rawline.h"
#include "serialport.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: exchange_loop DEVICE N [--raw]\n", stderr);
        return 2;
    }
    QCoreApplication application(argc, argv); // as in the programs: the driver's objects want one
    const QString device = QString::fromLocal8Bit(argv[1]);
    const int exchanges = std::atoi(argv[2]);
    const bool raw = argc > 3 && std::string(argv[3]) == "--raw";

    SerialPort port([device](int) { return device; });
    port.portNumber = 1;
    port.baudRate = 9600;
    try {
        port.OpenPort(1);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    DeviceProtocol protocol;
    RecordingLine recording(port);
    protocol.InstallLine(&recording);
    protocol.SetDeviceAddress(5);
    int failed = protocol.ReadMeasurement() ? 0 : 1;
    protocol.InstallLine(&port);
    if (raw) {
        port.ClosePort();
        RawLine line(argv[1]);
        for (int i = 0; i < exchanges; ++i)
            failed += line.RoundTrip(recording.request, recording.reply.size()) ? 0 : 1;
    } else {
        for (int i = 0; i < exchanges; ++i)
            failed += protocol.ReadMeasurement() ? 0 : 1;
    }
    std::printf("%d\n", failed);
    return failed == 0 ? 0 : 1;
}
