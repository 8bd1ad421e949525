// Arbitrary bytes as a parameter file: no crash and no hang; a file refused names a line of its
// own (or none); a file taken is written again as the program writes it and reads back the same.

#include <QLocale>
#include <cstddef>
#include <cstdint>

#include "paramfile.h"

namespace
{

namespace PF = ParamFile;

void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

PF::Naming FuzzNaming()
{
    PF::Naming naming;
    for (int p = 0; p < PF::kParameterCount; ++p)
        naming.names[p] = QStringLiteral("P%1").arg(p);
    for (const auto code :
         {PF::Out1Mode, PF::Out2Mode, PF::SensorType, PF::Compensation, PF::DecimalPoint, PF::Filter})
        naming.items[code] = {QStringLiteral("nula"), QStringLiteral("jedna"), QStringLiteral("dva")};
    naming.items[PF::Fault1] = naming.items[PF::Fault2] = {QStringLiteral("vyp"), QStringLiteral("zap")};
    return naming;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const PF::Naming naming = FuzzNaming();
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const PF::Loaded loaded = PF::Parse(text, naming);
    if (!loaded.contents) {
        Require(loaded.error.line >= 0 && loaded.error.line <= text.count('\n') + 1);
        Require(!loaded.error.reason.isEmpty());
        return 0;
    }
    const PF::Loaded again = PF::Parse(PF::Format(*loaded.contents, naming), naming);
    Require(again.contents.has_value());
    Require(again.contents->deviceType == loaded.contents->deviceType);
    Require(again.contents->deviceVersion == loaded.contents->deviceVersion);
    Require(again.contents->tables == loaded.contents->tables);
    return 0;
}
