/*
 * Starts and stops the line's worker thread and carries its messages back to the window thread.
 * Work reaches the worker as queued calls on a bare QObject living there; failures and message
 * texts return as queued calls on the BusLine itself. The constructor queues the making of the
 * LineContext before any job can be posted, so each job finds it in place.
 */
#include "busline.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLine, "rk35e.line", QtWarningMsg)

LineContext::LineContext(const std::atomic<bool>& closing)
    : serialPort([this](int) { return device; }), closing(closing)
{
    protocol.InstallLine(&serialPort);
}

BusLine::BusLine(QObject* parent) : QObject(parent)
{
    thread.setObjectName(QStringLiteral("bus line"));
    worker = new QObject;
    worker->moveToThread(&thread);
    // Qt still carries out deferred deletions as a thread finishes, so the worker object is
    // deleted on its own thread.
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start();
    // The port's driver object belongs to the thread that makes it.
    QMetaObject::invokeMethod(
        worker, [this] { context = std::make_unique<LineContext>(stopping); }, Qt::QueuedConnection);
}

BusLine::~BusLine()
{
    // Jobs queued ahead of the closing call see the flag and return at once instead of using the
    // port.
    stopping = true;
    // Behind the job under way: the port is closed by the thread that opened it, and only then does
    // the thread end.
    QMetaObject::invokeMethod(
        worker,
        [this] {
            context.reset();
            thread.quit();
        },
        Qt::QueuedConnection);
    thread.wait();
}

void BusLine::SetErrorMessageSink(MessageSink sink)
{
    errorMessageSink = std::move(sink);
    // Posted as a job because the protocol belongs to the worker. The function installed there
    // only queues the texts back, so errorMessageSink is touched on the window thread alone.
    Post(
        this,
        [this](LineContext& line) {
            line.protocol.SetErrorMessageSink([this](const std::string& text, const std::string& caption) {
                QMetaObject::invokeMethod(
                    this,
                    [this, text = QString::fromStdString(text), caption = QString::fromStdString(caption)] {
                        if (errorMessageSink)
                            errorMessageSink(text, caption);
                    },
                    Qt::QueuedConnection);
            });
        },
        [] {});
}

void BusLine::DeliverFailure(std::exception_ptr failure)
{
    QMetaObject::invokeMethod(
        this,
        [this, failure] {
            // A job that raised never got to Deliver, so its place in the count is given back
            // here.
            --outstanding;
            if (failureSink) {
                failureSink(failure);
                return;
            }
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                qCWarning(lcLine) << "a job on the line failed:" << error.what();
            } catch (...) {
                qCWarning(lcLine) << "a job on the line failed";
            }
        },
        Qt::QueuedConnection);
}
