/*
 * Runs a private X display with a window manager on it, and finds, measures and drives the windows
 * there through command-line tools. Start comes first: it learns the display number, which
 * Environment then hands to the window manager and to each tool process. The queries start one
 * short-lived process per question, wait for it and parse the text it prints, so they block the
 * caller. The destructor ends both long-running processes.
 */
#include "xsession.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

XSession::~XSession()
{
    // The window manager is a client of the server, so it goes first. Waiting after the kill
    // matters because a QProcess must not be destroyed while its process runs.
    for (QProcess* process : {&windowManager, &server}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(10000);
        }
    }
}

// Gives the tools not found on the PATH, separated by spaces; an empty result means all four are
// there.
QString XSession::Missing()
{
    QStringList missing;
    for (const char* tool : {"Xvfb", "twm", "xdotool", "xwininfo"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            missing << QString::fromLatin1(tool);
    }
    return missing.join(QLatin1Char(' '));
}

// Writes to error only when it returns false, and error must not be null. A server already running
// at a later failure is left to the destructor.
bool XSession::Start(QString* error)
{
    // Xvfb picks a free display and writes its number once it takes clients.
    server.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp"), QStringLiteral("-noreset"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1280x1024x24")});
    if (!server.waitForStarted(10000)) {
        *error = QStringLiteral("Xvfb did not start");
        return false;
    }
    // Waits for a complete line, so a number that arrives in pieces is not read half. The loop
    // also ends if the server dies or 30 seconds pass.
    const QDeadlineTimer deadline(30000);
    while (!server.canReadLine() && server.state() == QProcess::Running && !deadline.hasExpired())
        server.waitForReadyRead(100);
    // A line "99" gives ":99". With nothing to read only the colon is left, one character, which
    // the size check rejects.
    display = QLatin1Char(':') + QString::fromLatin1(server.readLine().trimmed());
    if (display.size() < 2) {
        *error = QStringLiteral("Xvfb gave no display");
        return false;
    }
    QProcessEnvironment environment = Environment();
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C")); // its fonts are looked up for the locale
    windowManager.setProcessEnvironment(environment);
    windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    windowManager.start(QStringLiteral("twm"), {});
    // twm ends at once when it finds none of its fonts.
    if (!windowManager.waitForStarted(10000) || windowManager.waitForFinished(1000)) {
        *error = QStringLiteral("twm did not start (are the X fonts of xfonts-base there?)");
        return false;
    }
    return true;
}

QProcessEnvironment XSession::Environment() const
{
    // Starts from the test's own environment; insert replaces an inherited DISPLAY, so clients do
    // not land on the user's screen.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return environment;
}

// Returns whatever was printed, even on failure; ok may be null when the caller does not care.
QString XSession::Xdotool(const QStringList& arguments, bool* ok) const
{
    QProcess tool;
    tool.setProcessEnvironment(Environment());
    tool.start(QStringLiteral("xdotool"), arguments);
    const bool finished = tool.waitForFinished(10000);
    if (ok != nullptr)
        *ok = finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    return QString::fromUtf8(tool.readAllStandardOutput());
}

QStringList XSession::Windows(const QString& caption) const
{
    // The name is searched as a regular expression: escaping and anchoring make "a.b" into
    // "^a\.b$", which matches that whole caption and not "a.b - copy".
    const QString pattern = QLatin1Char('^') + QRegularExpression::escape(caption) + QLatin1Char('$');
    return Xdotool(
               {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), pattern})
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

namespace
{

QString WindowInfo(const QProcessEnvironment& environment, const QString& window, const QString& option = {})
{
    QProcess info;
    info.setProcessEnvironment(environment);
    QStringList arguments = {QStringLiteral("-id"), window};
    if (!option.isEmpty())
        arguments << option;
    info.start(QStringLiteral("xwininfo"), arguments);
    info.waitForFinished(10000);
    return QString::fromUtf8(info.readAllStandardOutput());
}

// Takes the first word after the name and its colon, or an empty string if the name does not
// occur, so a failed xwininfo shows up as empty fields.
QString Field(const QString& info, const QString& name)
{
    const QRegularExpression re(QRegularExpression::escape(name) + QStringLiteral(":\\s*(\\S+)"));
    return re.match(info).captured(1);
}

} // namespace

// The four results count only when this returns true: a number that fails to parse still leaves
// values written.
bool XSession::FrameGeometry(const QString& window, int* x, int* y, int* width, int* height) const
{
    // The window manager puts the program's window into a frame window of its own: the ancestor
    // just below the root is what the user sees and moves.
    const QProcessEnvironment environment = Environment();
    QString frame = window;
    for (int depth = 0; depth < 8; ++depth) {
        const QString tree = WindowInfo(environment, frame, QStringLiteral("-tree"));
        const QString root = Field(tree, QStringLiteral("Root window id"));
        const QString parent = Field(tree, QStringLiteral("Parent window id"));
        if (root.isEmpty() || parent.isEmpty())
            return false;
        // A window directly below the root is its own frame.
        if (parent == root)
            break;
        frame = parent;
    }
    // xwininfo gives the frame's inside; its border is part of what the user sees.
    const QString info = WindowInfo(environment, frame);
    // The border is read first because the other four need it: with border 2, an X of 100 and a
    // width of 640 become 98 and 644.
    bool ok[5] = {};
    const int border = Field(info, QStringLiteral("Border width")).toInt(&ok[4]);
    *x = Field(info, QStringLiteral("Absolute upper-left X")).toInt(&ok[0]) - border;
    *y = Field(info, QStringLiteral("Absolute upper-left Y")).toInt(&ok[1]) - border;
    *width = Field(info, QStringLiteral("Width")).toInt(&ok[2]) + 2 * border;
    *height = Field(info, QStringLiteral("Height")).toInt(&ok[3]) + 2 * border;
    return ok[0] && ok[1] && ok[2] && ok[3] && ok[4];
}

bool XSession::Run(const QStringList& xdotoolArguments) const
{
    bool ok = false;
    Xdotool(xdotoolArguments, &ok);
    return ok;
}
