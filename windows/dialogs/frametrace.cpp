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

DeviceProtocol* traced = nullptr; // the line whose frames are followed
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
    if (logOn && monitor) {
        traced->SetFrameTrace([](bool transmitted, const std::uint8_t* bytes, std::size_t count) {
            LogFrame(transmitted, bytes, count);
            monitor(transmitted, bytes, count);
        });
    } else if (logOn) {
        traced->SetFrameTrace(LogFrame);
    } else {
        traced->SetFrameTrace(monitor);
    }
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

void FollowFrameLog(DeviceProtocol& protocol)
{
    if (following)
        return;
    traced = &protocol;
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
