#pragma once

#include "deviceprotocol.h"

// The layer with its steps and frames open, for the tests and the fuzz target.
class OpenProtocol : public DeviceProtocol
{
public:
    using DeviceProtocol::CheckDataReply;
    using DeviceProtocol::CheckShortReply;
    using DeviceProtocol::IsValidDataReply;
    using DeviceProtocol::IsValidShortReply;
    using DeviceProtocol::PackTable;
    using DeviceProtocol::ReceiveDataReply;
    using DeviceProtocol::ReceiveShortReply;
    using DeviceProtocol::ReceiveTextReply;
    using DeviceProtocol::rxCount;
    using DeviceProtocol::rxFrame;
    using DeviceProtocol::StoreTable;
};
