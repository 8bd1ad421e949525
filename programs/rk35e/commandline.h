#pragma once

// The program's command line: every option the program takes, the answers to --help and
// --version, and the job the rest asks for (the windows, or a report written without them).

#include <QString>
#include <QStringList>
#include <optional>

#include "protokol.h"

struct CommandLine {
    // Set when the command line is answered without starting: 0 after --help or --version (the
    // text written to the standard output), 2 when it is refused (the reason written to the error
    // output), 1 when a report's option has a value that cannot be used.
    std::optional<int> exitStatus;
    QString settingsFile; // --settings FILE: an INI file in place of the user's store; empty: the user's
    // --report: a report is written and no window opened. At the early reading only `report` being
    // there counts; its values are read at the final one.
    std::optional<ReportRequest> report;
    // --certificate RESULTS --out CERT.pdf: a calibration certificate printed again from its results
    // file, without a window. At the early reading only its being there counts.
    struct Certificate {
        QString results;
        QString out;
    };
    std::optional<Certificate> certificate;
};

// Reads the arguments (the program's name first). `final` is false while options of the window
// system may still be among them: a refusal is then left for the later reading, so that only the
// answers to --help and --version are given.
CommandLine ReadCommandLine(const QStringList& arguments, bool final);

// Writes the report; the result is the program's exit status, the reason of a failure on the error
// output. Runs under an application object.
int RunReport(const ReportRequest& request);

// Writes the certificate again from its results file, under an application object; the result is
// the program's exit status, the reason of a failure on the error output.
int RunCertificate(const CommandLine::Certificate& request);
