#pragma once

// The program's serial line on a worker thread of its own. The serial port and the telegram layer of
// the line live on the worker and belong to it alone; the window thread posts jobs to it and takes
// each answer as a queued call, so that it never waits on the bus while an instrument is silent.
// Jobs run one after another in the order they were posted, so that the wire sees the exchanges, and
// the pauses between them, in the order the windows ask for them.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "deviceprotocol.h"
#include "serialport.h"

// What a job works with: the line's port and its telegram layer, on the worker thread.
struct LineContext {
    explicit LineContext(const std::atomic<bool>& closing);
    SerialPort serialPort;
    DeviceProtocol protocol;
    // The device that the next OpenPort opens for a port number. The settings store is read on the
    // window thread only, so the window thread resolves the device and hands it in with the job.
    QString device;
    // True once the line is being closed: a job of several exchanges sends no further one.
    bool Closing() const { return closing.load(); }

private:
    const std::atomic<bool>& closing;
};

class BusLine : public QObject
{
    Q_OBJECT
public:
    // Starts the worker thread, with the port closed.
    explicit BusLine(QObject* parent = nullptr);
    // Lets the exchange under way finish (a job of several sends no further one), drops the jobs not
    // yet begun, closes the port on the worker and stops the thread.
    ~BusLine() override;
    BusLine(const BusLine&) = delete;
    BusLine& operator=(const BusLine&) = delete;

    // Runs job(LineContext&) on the worker; its result goes to answer(result) on the window thread, as a
    // queued call, while the receiver (an object of the window thread) lives. A job that raises
    // answers nothing: what it raised goes to the failure sink on the window thread, and the worker
    // goes on with the next job. A line being closed begins no further job, and answers none.
    template <class Job, class Answer> void Post(QObject* receiver, Job job, Answer answer)
    {
        using Result = std::invoke_result_t<Job&, LineContext&>;
        ++outstanding;
        QMetaObject::invokeMethod(
            worker,
            [this, receiver = QPointer<QObject>(receiver), job = std::move(job),
             answer = std::move(answer)]() mutable {
                if (stopping.load())
                    return;
                try {
                    if constexpr (std::is_void_v<Result>) {
                        job(*context);
                        Deliver(receiver, [answer = std::move(answer)]() mutable { answer(); });
                    } else {
                        Deliver(receiver, [answer = std::move(answer), result = job(*context)]() mutable {
                            answer(std::move(result));
                        });
                    }
                } catch (...) {
                    DeliverFailure(std::current_exception());
                }
            },
            Qt::QueuedConnection);
    }

    // then() on the window thread once every job posted before has ended and answered.
    template <class Then> void WhenIdle(QObject* receiver, Then then)
    {
        Post(
            receiver, [](LineContext&) {}, std::move(then));
    }

    // What a job raised, on the window thread; without a sink it is logged.
    using FailureSink = std::function<void(std::exception_ptr failure)>;
    void SetFailureSink(FailureSink sink) { failureSink = std::move(sink); }

    // Jobs posted and not yet answered.
    int Outstanding() const { return outstanding.load(); }

    // The telegram layer's error messages, each shown by sink on the window thread (queued).
    using MessageSink = std::function<void(const QString& text, const QString& caption)>;
    void SetErrorMessageSink(MessageSink sink);

    // A window that has made the line's telegrams go to another instrument (a new address written
    // into it, an instrument chosen on the bus) tells it here, on the window thread; whoever keeps
    // the chosen address (the port dialog, the settings) follows it.
    void AnnounceDeviceAddress(int address) { emit deviceAddressTaken(address); }

signals:
    void deviceAddressTaken(int address);

private:
    // Called on the worker: the answer is queued to the line object, which lives on the window
    // thread, and handed on there only if its receiver still lives.
    template <class Call> void Deliver(QPointer<QObject> receiver, Call call)
    {
        QMetaObject::invokeMethod(
            this,
            [this, receiver = std::move(receiver), call = std::move(call)]() mutable {
                --outstanding;
                if (!receiver.isNull())
                    call();
            },
            Qt::QueuedConnection);
    }
    void DeliverFailure(std::exception_ptr failure);

    QThread thread;
    QObject* worker = nullptr;            // lives on the thread; each job is a queued call to it
    std::unique_ptr<LineContext> context; // made, used and destroyed on the thread only
    std::atomic<bool> stopping{false};
    std::atomic<int> outstanding{0};
    MessageSink errorMessageSink;
    FailureSink failureSink;
};
