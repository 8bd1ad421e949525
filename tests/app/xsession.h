#pragma once

// A real X server (Xvfb) with a window manager (twm) for tests that run the program as its users
// meet it, and xdotool to look at and type into its windows.

#include <QProcess>
#include <QString>
#include <QStringList>

class XSession
{
public:
    ~XSession();

    // Empty when everything is there; else what is missing, for the skip message.
    static QString Missing();
    bool Start(QString* error); // the server and the window manager
    QString Display() const { return display; }
    QProcessEnvironment Environment() const; // DISPLAY set, the xcb platform

    // Ids of the visible windows whose name is exactly this caption.
    QStringList Windows(const QString& caption) const;
    // Outer geometry (frame included) of a window of the program, from the window manager's frame.
    bool FrameGeometry(const QString& window, int* x, int* y, int* width, int* height) const;
    bool Run(const QStringList& xdotoolArguments) const;

private:
    QString Xdotool(const QStringList& arguments, bool* ok = nullptr) const;

    QProcess server;
    QProcess windowManager;
    QString display;
};
