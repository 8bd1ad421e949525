// The record list counts a sample when the user moves the focus into it from another control, and
// only then: focus that comes back from the menu bar, a popup menu, a dialog or another window is
// no sample. Each way is taken as the user takes it, on the real windows (offscreen).

#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QtTest>
#include <functional>
#include <memory>

#include "programwindows.h"
#include "recordlist.h"
#include "uladani2.h"

namespace
{

// The reason of every focus the list receives.
class FocusReasons : public QObject
{
public:
    std::vector<Qt::FocusReason> seen;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn)
            seen.push_back(static_cast<QFocusEvent*>(event)->reason());
        return false;
    }
};

bool TakeFocus(QWidget* widget)
{
    widget->activateWindow();
    widget->setFocus(Qt::OtherFocusReason);
    return QTest::qWaitFor([widget] { return widget->hasFocus(); }, 5000);
}

} // namespace

class RecordFocusTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;

    RecordList& List() const { return *veltor->ui.ListBox1; }

private slots:
    void init()
    {
        QLocale::setDefault(QLocale::c());
        program = std::make_unique<ProgramWindows>();
        program->Store().WriteInteger("TIME", "Rychlost", 1); // a value line for every sample
        program->Store().WriteInteger("TIME", "Jednotky", 0);
        program->Start();
        QVERIFY(QTest::qWaitForWindowActive(veltor));
        veltor->ui.PanelAdcon->setText(QStringLiteral("4.00"));
    }

    void cleanup() { program.reset(); }

    void entryOnlyFromAnotherControl_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("counted");
        QTest::newRow("click") << "click" << int(Qt::MouseFocusReason) << true;
        // The list is the main window's one control that Tab stops at: those reasons are sent.
        QTest::newRow("Tab") << "send" << int(Qt::TabFocusReason) << true;
        QTest::newRow("Backtab") << "send" << int(Qt::BacktabFocusReason) << true;
        QTest::newRow("a shortcut") << "send" << int(Qt::ShortcutFocusReason) << true;
        QTest::newRow("menu bar from the keyboard") << "Alt+S Escape" << int(Qt::MenuBarFocusReason) << false;
        QTest::newRow("popup menu") << "popup" << int(Qt::PopupFocusReason) << false;
        QTest::newRow("modal dialog") << "dialog" << int(Qt::ActiveWindowFocusReason) << false;
        QTest::newRow("another window") << "window" << int(Qt::ActiveWindowFocusReason) << false;
        QTest::newRow("set by the program") << "send" << int(Qt::OtherFocusReason) << false;
    }

    void entryOnlyFromAnotherControl()
    {
        QFETCH(QString, way);
        QFETCH(int, reason);
        QFETCH(bool, counted);
        RecordList& list = List();
        FocusReasons reasons;
        list.installEventFilter(&reasons);

        // Where the focus is before: in the list for the ways that come back to it, else elsewhere.
        const bool comesBack = !counted;
        QWidget* from = &list;
        if (!comesBack || way == QLatin1String("send")) {
            from = veltor->ui.MainMenu1;
            from->setFocusPolicy(Qt::ClickFocus);
        }
        QVERIFY(TakeFocus(from));
        const int before = list.Count();
        reasons.seen.clear();

        if (way == QLatin1String("click")) {
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        } else if (way == QLatin1String("send")) {
            QFocusEvent focus(QEvent::FocusIn, Qt::FocusReason(reason));
            QCoreApplication::sendEvent(&list, &focus);
        } else if (way == QLatin1String("Alt+S Escape")) {
            QTest::keyClick(veltor, Qt::Key_S, Qt::AltModifier);
            QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget() == veltor->ui.Soubor1, 5000);
            // The first Escape closes the menu, the second leaves the menu bar.
            QTest::keyClick(veltor->ui.Soubor1, Qt::Key_Escape);
            QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget() == nullptr, 5000);
            if (!list.hasFocus())
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        } else if (way == QLatin1String("popup")) {
            veltor->ui.Nastaveni1->popup(veltor->mapToGlobal(QPoint(40, 40)));
            QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget() == veltor->ui.Nastaveni1, 5000);
            QTest::keyClick(veltor->ui.Nastaveni1, Qt::Key_Escape);
        } else if (way == QLatin1String("dialog")) {
            QDialog dialog(veltor);
            QTimer::singleShot(0, &dialog, [&dialog] {
                QVERIFY(QTest::qWaitForWindowActive(&dialog));
                dialog.reject();
            });
            dialog.exec();
            veltor->activateWindow(); // as the window system gives the main window back
        } else if (way == QLatin1String("window")) {
            QWidget other;
            other.resize(100, 100);
            other.show();
            other.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&other));
            QVERIFY(!list.hasFocus());
            veltor->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(veltor));
        }
        QTRY_VERIFY_WITH_TIMEOUT(list.hasFocus() || way == QLatin1String("send"), 5000);
        QVERIFY(!reasons.seen.empty());
        QCOMPARE(int(reasons.seen.back()), reason); // the way gave the focus for the reason meant
        QCOMPARE(list.Count(), before + (counted ? 1 : 0));
        if (counted)
            QCOMPARE(list.Item(before), QStringLiteral("4.00 ; 10:15:00"));
        QVERIFY(program->messages.empty());
    }
};

QTEST_MAIN(RecordFocusTest)

#include "tst_record_focus.moc"
