#pragma once

// Start-up of the program: the command line, the seven windows in their binding order, then the
// message loop.

#include <QString>
#include <QStringList>
#include <optional>

// What the command line asks for.
struct CommandLine {
    // Set when the command line is answered without starting: 0 after --help or --version (the
    // text written to the standard output), 2 when it is refused (the reason written to the error
    // output).
    std::optional<int> exitStatus;
    QString settingsFile; // --settings FILE: an INI file in place of the user's store; empty: the user's
};

// Reads the arguments (the program's name first). `final` is false while options of the window
// system may still be among them: a refusal is then left for the later reading, so that only the
// answers to --help and --version are given.
CommandLine ReadCommandLine(const QStringList& arguments, bool final);

// The main window comes first: it opens the settings store that the port window and the
// recording-rate dialog read while they are created. CreateWindows makes every window at once and
// opens the port; the program itself shows the main window first and makes the dialogs and opens
// the port after its first frame.
void CreateWindows();
void DestroyWindows();

// Creates the windows, shows the main window and runs the message loop until it closes. What
// leaves the loop is shown by the exception display; the result is 0 either way.
int RunProgram();
