#pragma once

// veltor-sim as the tests run it: started with its options, its device taken from the first line
// it prints, run-time settings written to its standard input, muted and ended by its process id.

#include <QProcess>
#include <QString>
#include <QStringList>

// Ends a process of the tests: SIGTERM, and SIGKILL when it has not ended within the patience.
void EndProcess(QProcess& process);

class Simulator
{
public:
    explicit Simulator(const QStringList& options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // The pseudo-terminal to open as the serial port; empty when the program did not come up.
    QString DevicePath() const { return devicePath; }
    // What the program wrote to its standard error so far (for failure messages).
    QString Errors();

    // One line of settings, e.g. "all:value=75"; it is in the pipe when this returns, so it
    // applies to every request sent afterwards.
    bool Apply(const QString& settings);
    // Mutes the whole bus, or unmutes it again; applies to every request sent afterwards.
    void ToggleMute();
    // Ends the program at once, as if the adapter had been pulled; returns when it has ended. The
    // device's number stays taken until the simulator object is destroyed: a program beside the
    // test given the same number would be found by a port that looks for its device again.
    bool Kill();

private:
    QProcess process;
    QString devicePath;
    int reserved = -1; // the terminal's far side, held open across a Kill()
};
