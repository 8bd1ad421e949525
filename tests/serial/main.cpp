#include <QCoreApplication>
#include <gtest/gtest.h>

// The serial port needs an event dispatcher for its descriptor notifiers.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
