// The reference for the start-up benchmark: a bare Qt window with one label, nothing else.

#include <QApplication>
#include <QLabel>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QLabel label(QStringLiteral("Okno"));
    label.move(20, 20); // placed by the program, as rk35e places its window: no window manager asks where
    label.show();
    return application.exec();
}
