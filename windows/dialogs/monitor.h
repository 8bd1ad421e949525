#pragma once

// The communication monitor: every telegram sent and received while the window is open, with its
// time to the millisecond, its bytes in hex and a line that tells it in words; time-outs, short
// replies and failed checks are marked. It keeps the last kKeptEntries entries. While it is closed
// the telegram layer does not reach it at all.

#include <QDialog>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "framedecoder.h"
#include "ui_monitor.h"

class Tmonitor : public QDialog
{
    Q_OBJECT
public:
    explicit Tmonitor(QWidget* parent = nullptr);
    ~Tmonitor() override;

    static constexpr int kKeptEntries = 10000;

    Ui::Tmonitor ui;

    // One frame sent, or what one read brought (nothing for a time-out).
    void Record(bool transmitted, const std::uint8_t* bytes, std::size_t count);
    int EntryCount() const;
    QString Text() const; // every entry, one line each

    void tl_pauzaClick();
    void tl_smazatClick();
    void tl_kopirovatClick();
    void tl_ulozitClick();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void Append(const QString& line, bool marked);
    void ShowCount();

    FrameDecoder::Decoder decoder;
    int skipped = 0; // telegrams while paused
    QString savedFileName;
};
