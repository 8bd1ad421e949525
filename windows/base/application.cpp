#include "application.h"

#include <QIconEngine>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QPainter>
#include <QProxyStyle>
#include <QTranslator>

#include "messages.h"

Q_LOGGING_CATEGORY(lcApp, "rk35e.app", QtWarningMsg)

namespace
{

// The full stop ends the message's first line when that does not already end in one (or in another
// mark that sorts before it, such as a space or "!"). Lines below it, such as the reason a port was
// refused, are sentences of their own.
QString WithFullStop(QString text)
{
    const qsizetype end = text.contains(QLatin1Char('\n')) ? text.indexOf(QLatin1Char('\n')) : text.size();
    if (end > 0 && text.at(end - 1) > QLatin1Char('.'))
        text.insert(end, QLatin1Char('.'));
    return text;
}

// Events in the middle of which a window is being laid out, painted, shown or closed. A message
// box opened there would run its own event loop inside the window system's and Qt's half-done
// work (a window being shown reads objects that such a loop may delete); an error raised there is
// shown once the event has been handled.
bool DefersMessages(QEvent::Type type)
{
    switch (type) {
    case QEvent::Paint:
    case QEvent::UpdateRequest:
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Show:
    case QEvent::ShowToParent:
    case QEvent::Hide:
    case QEvent::HideToParent:
    case QEvent::Close:
    case QEvent::Polish:
    case QEvent::PolishRequest:
    case QEvent::LayoutRequest:
    case QEvent::Expose:
    case QEvent::WindowStateChange:
        return true;
    default:
        return false;
    }
}

int deferringEvents = 0;    // how many such events are being handled now
int showingAtOnce = 0;      // how many ErrorsShownAtOnce live
QStringList deferredErrors; // shown, in order, once they are all handled
bool deferredShowQueued = false;
bool quitAfterDeferred = false;

QStringList waitingErrors; // came while an error box was open: shown, in order, once it closes

void ShowNow(const QString& text)
{
    // One error box at a time. An error that comes while it is open waits for it to close; one
    // that is open or waiting already (a fault that repeats every second) is not added again.
    static bool showing = false;
    static QString shown;
    if (showing) {
        if (text != shown && !waitingErrors.contains(text))
            waitingErrors.append(text);
        return;
    }
    showing = true;
    for (QString next = text;; next = waitingErrors.takeFirst()) {
        shown = next;
        ShowMessage(WithFullStop(next), QString::fromLatin1(kApplicationTitle), QMessageBox::Critical,
                    QMessageBox::Ok);
        if (waitingErrors.isEmpty())
            break;
    }
    shown.clear();
    showing = false;
}

void ShowDeferred()
{
    deferredShowQueued = false;
    while (!deferredErrors.isEmpty())
        ShowNow(deferredErrors.takeFirst());
    if (quitAfterDeferred) {
        quitAfterDeferred = false;
        QCoreApplication::quit();
    }
}

void QueueDeferredShow()
{
    if (deferredShowQueued || QCoreApplication::instance() == nullptr)
        return;
    deferredShowQueued = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), &ShowDeferred, Qt::QueuedConnection);
}

void ShowError(const QString& text)
{
    qCDebug(lcApp) << "exception:" << text;
    if (deferringEvents > 0 && showingAtOnce == 0) {
        // The same fault raised by every paint of a redraw is one message.
        if (!deferredErrors.contains(text))
            deferredErrors.append(text);
        QueueDeferredShow();
        return;
    }
    ShowNow(text);
}

} // namespace

namespace
{

// An icon made when it is first drawn or measured, not when it is set.
class DeferredIconEngine : public QIconEngine
{
public:
    explicit DeferredIconEngine(std::function<QIcon()> make) : make(std::move(make)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        Icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return Icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return Icon().pixmap(size, scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return Icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return Icon().availableSizes(mode, state);
    }
    bool isNull() override { return Icon().isNull(); }
    QString key() const override { return QStringLiteral("deferred"); }
    QIconEngine* clone() const override { return new DeferredIconEngine(*this); }

private:
    const QIcon& Icon()
    {
        if (make)
            icon = std::exchange(make, nullptr)();
        return icon;
    }

    std::function<QIcon()> make;
    QIcon icon;
};

// The platform's style, with one change: the menu bar's button for menus that do not fit gets its
// picture when it first shows. Made at once, that picture reads an image file, and Qt looks for
// its format by loading every image plugin: milliseconds at start for a button seldom seen.
class ProgramStyle : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;

    QIcon standardIcon(StandardPixmap picture, const QStyleOption* option,
                       const QWidget* widget) const override
    {
        if (picture != SP_ToolBarHorizontalExtensionButton && picture != SP_ToolBarVerticalExtensionButton)
            return QProxyStyle::standardIcon(picture, option, widget);
        QStyle* base = baseStyle();
        return QIcon(new DeferredIconEngine([base, picture] { return base->standardIcon(picture); }));
    }
};

} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    // The style the application chose (the platform's, or one asked for with -style).
    setStyle(new ProgramStyle(style()->name()));
    // The name only: a display name would be added by the window system to every caption
    // ("Veltor 02 — RK-35e", "Komunikace — RK-35e"); the windows show their own texts alone.
    setApplicationName(QString::fromLatin1(kApplicationTitle));
    // The main window ends the program when it closes, once its errors have been read.
    setQuitOnLastWindowClosed(false);
}

bool LoadQtTranslation()
{
    // The program speaks Czech whatever the system's language, so Qt's own texts (the buttons of a
    // message box, the file dialog) do too. Without the translation they stay in English.
    static QTranslator translator;
    if (!translator.isEmpty())
        return true;
    if (!translator.load(QStringLiteral("qtbase_cs"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        qCWarning(lcApp) << "Qt's Czech translation not found in"
                         << QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        return false;
    }
    return QCoreApplication::installTranslator(&translator);
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    const bool defers = DefersMessages(event->type());
    deferringEvents += defers ? 1 : 0;
    struct Leave {
        bool defers;
        ~Leave() { deferringEvents -= defers ? 1 : 0; }
    } leave{defers};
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

ErrorsShownAtOnce::ErrorsShownAtOnce()
{
    ++showingAtOnce;
}

ErrorsShownAtOnce::~ErrorsShownAtOnce()
{
    --showingAtOnce;
}

void QuitOnceErrorsAreShown()
{
    if (deferredErrors.isEmpty()) {
        QCoreApplication::quit();
        return;
    }
    quitAfterDeferred = true;
    QueueDeferredShow();
}
