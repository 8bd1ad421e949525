#include "busline.h"

#include <QCoreApplication>
#include <QEventLoop>

LineContext::LineContext() : serialPort([this](int) { return device; })
{
    protocol.InstallLine(&serialPort);
}

BusLine::BusLine(QObject* parent) : QObject(parent)
{
    thread.setObjectName(QStringLiteral("bus line"));
    worker = new QObject;
    worker->moveToThread(&thread);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start();
    // The port's driver object belongs to the thread that makes it.
    QMetaObject::invokeMethod(
        worker, [this] { context = std::make_unique<LineContext>(); }, Qt::QueuedConnection);
}

BusLine::~BusLine()
{
    stopping = true;
    QMetaObject::invokeMethod(
        worker, [this] { context.reset(); }, Qt::QueuedConnection);
    thread.quit();
    thread.wait();
}

void BusLine::SetErrorMessageSink(MessageSink sink)
{
    errorMessageSink = std::move(sink);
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

// The answer is a posted event like any other: waiting for it lets the window thread go on with its
// timers, painting and input meanwhile, and wakes the moment it comes.
void BusLine::WaitFor(const bool& done)
{
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}
