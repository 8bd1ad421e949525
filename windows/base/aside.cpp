#include "aside.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <exception>
#include <memory>

// The work's data belongs to the caller, who waits here: the window thread's events may run
// meanwhile, but they do not reach what the caller handed to the work.
void RunAside(const std::function<void()>& work)
{
    std::exception_ptr failure;
    bool done = false;
    const std::unique_ptr<QThread> thread(QThread::create([&work, &failure] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    QObject context;
    QObject::connect(
        thread.get(), &QThread::finished, &context, [&done] { done = true; }, Qt::QueuedConnection);
    thread->start();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    thread->wait();
    if (failure)
        std::rethrow_exception(failure);
}
