#include "application.h"

#include <QLoggingCategory>

#include "messages.h"

Q_LOGGING_CATEGORY(lcApp, "rk35e.app", QtWarningMsg)

namespace
{

// The full stop comes after a text that does not already end in one (or in another mark that sorts
// before it, such as a space or "!").
QString WithFullStop(QString text)
{
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        text += QLatin1Char('.');
    return text;
}

void ShowError(const QString& text)
{
    // One error box at a time: a fault that repeats every second must not pile boxes on each other.
    static bool showing = false;
    qCDebug(lcApp) << "exception:" << text;
    if (showing)
        return;
    showing = true;
    ShowMessage(WithFullStop(text), QString::fromLatin1(kApplicationTitle), QMessageBox::Critical,
                QMessageBox::Ok);
    showing = false;
}

} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    // The name only: a display name would be added by the window system to every caption
    // ("Veltor 02 — RK-35e", "Komunikace — RK-35e"); the windows show their own texts alone.
    setApplicationName(QString::fromLatin1(kApplicationTitle));
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowException(error);
    } catch (...) {
        ShowUnknownException();
    }
    return false;
}

void ShowException(const std::exception& error)
{
    ShowError(QString::fromUtf8(error.what()));
}

void ShowUnknownException()
{
    ShowError(QStringLiteral("Neznámá chyba"));
}
