#pragma once

// The application object: title "RK-35e" and the exception display. Whatever leaves an event
// handler is shown in a message box captioned with the title, with an error icon and the message
// followed by a full stop; the program goes on.

#include <QApplication>
#include <exception>
#include <utility>

class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

inline constexpr char kApplicationTitle[] = "RK-35e";

// Qt's own texts in Czech (the program loads them before it makes its windows); false when the
// translation is missing.
bool LoadQtTranslation();

// An error raised while a window is being laid out, painted, shown or closed is shown once that
// event has been handled; any other is shown at once.
void ShowException(const std::exception& error);
void ShowUnknownException();
// Ends the message loop, after the errors still waiting have been shown and answered.
void QuitOnceErrorsAreShown();

// While one lives, errors are shown at once, inside such an event too: for steps that go on to ask
// the user something, whose question must come after the error (the steps of closing).
class ErrorsShownAtOnce
{
public:
    ErrorsShownAtOnce();
    ~ErrorsShownAtOnce();
    ErrorsShownAtOnce(const ErrorsShownAtOnce&) = delete;
    ErrorsShownAtOnce& operator=(const ErrorsShownAtOnce&) = delete;
};

// Runs a handler and shows what it raises, so that nothing is thrown through Qt's own frames.
template <class Handler> void RunGuarded(Handler&& handler)
{
    try {
        std::forward<Handler>(handler)();
    } catch (const std::exception& error) {
        ShowException(error);
    } catch (...) {
        ShowUnknownException();
    }
}

// A slot for connect() that runs the handler guarded.
template <class Handler> auto Guarded(Handler handler)
{
    return [handler = std::move(handler)] { RunGuarded(handler); };
}
