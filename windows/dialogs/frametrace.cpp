#include "frametrace.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <cstring>

// Every frame on the bus in hex, sent ("tx") and read ("rx", also a read that brought nothing):
// what a technician asks for first when the bus misbehaves. Off unless rk35e.protocol.debug is on.
Q_LOGGING_CATEGORY(lcProtocol, "rk35e.protocol", QtWarningMsg)

namespace
{

constexpr char kLogCategory[] = "rk35e.protocol";

BusLine* traced = nullptr; // the line whose frames are followed
bool following = false;
bool logOn = false;
DeviceProtocol::FrameTrace monitor;
QLoggingCategory::CategoryFilter previousFilter = nullptr;

void LogFrame(bool transmitted, const std::uint8_t* bytes, std::size_t count)
{
    qCDebug(lcProtocol).noquote()
        << (transmitted ? "tx" : "rx")
        << QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(count)).toHex(' ');
}

void Install()
{
    if (traced == nullptr)
        return;
    DeviceProtocol::FrameTrace trace;
    if (logOn || monitor) {
        trace = [log = logOn, toMonitor = bool(monitor),
                 line = traced](bool transmitted, const std::uint8_t* bytes, std::size_t count) {
            if (log)
                LogFrame(transmitted, bytes, count);
            if (toMonitor) {
                QMetaObject::invokeMethod(
                    line,
                    [transmitted,
                     frame = QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(count))] {
                        if (monitor)
                            monitor(transmitted, reinterpret_cast<const std::uint8_t*>(frame.constData()),
                                    std::size_t(frame.size()));
                    },
                    Qt::QueuedConnection);
            }
        };
    }
    traced->Post(
        traced, [trace = std::move(trace)](LineContext& line) { line.protocol.SetFrameTrace(trace); }, [] {});
}

// Runs for every category when it is made and whenever the rules change. The category is told by
// its name: asking lcProtocol() here could run while that very category is being made.
void Filter(QLoggingCategory* category)
{
    if (previousFilter != nullptr)
        previousFilter(category);
    if (following && std::strcmp(category->categoryName(), kLogCategory) == 0 &&
        logOn != category->isDebugEnabled()) {
        logOn = category->isDebugEnabled();
        Install();
    }
}

} // namespace

void FollowFrameLog(BusLine& line)
{
    if (following)
        return;
    traced = &line;
    following = true;
    previousFilter = QLoggingCategory::installFilter(Filter);
    logOn = lcProtocol().isDebugEnabled();
    Install();
}

void StopFrameLog()
{
    if (!following)
        return;
    following = false;
    QLoggingCategory::installFilter(previousFilter);
    previousFilter = nullptr;
    logOn = false;
    Install();
    traced = nullptr;
}

void SetFrameMonitor(DeviceProtocol::FrameTrace newMonitor)
{
    monitor = std::move(newMonitor);
    Install();
}
