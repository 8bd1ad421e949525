#pragma once

// The port dialog: serial port, transmission rate, the two bus addresses and the bus scan.

#include <QDialog>

#include "ui_port.h"

class Tport : public QDialog
{
    Q_OBJECT
public:
    explicit Tport(QWidget* parent = nullptr);

    Ui::Tport ui;
};

extern Tport* port;
