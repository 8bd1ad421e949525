// Qt's own texts in Czech: the buttons of the program's message boxes and its save dialog, as the
// application object of the program loads them, in an English locale too.

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include "application.h"
#include "messages.h"

namespace
{

QStringList Texts(const QList<QAbstractButton*>& buttons)
{
    QStringList texts;
    for (const QAbstractButton* button : buttons)
        texts << button->text().remove(QLatin1Char('&'));
    texts.sort();
    return texts;
}

// Runs `look` on the modal window once it is open, then closes it.
void WhenModalOpens(const std::function<void(QWidget&)>& look)
{
    QTimer::singleShot(0, [look] {
        QWidget* window = QApplication::activeModalWidget();
        QVERIFY(window != nullptr);
        look(*window);
        window->close();
    });
}

} // namespace

class TranslationTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void messageBoxButtons()
    {
        QStringList buttons;
        WhenModalOpens([&buttons](QWidget& window) {
            auto* box = qobject_cast<QMessageBox*>(&window);
            QVERIFY(box != nullptr);
            buttons = Texts(box->buttons());
        });
        ShowMessage(QStringLiteral("Uložit?"), QStringLiteral("Otázka"), QMessageBox::Question,
                    QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(buttons, (QStringList{QStringLiteral("Ano"), QStringLiteral("Ne")}));
    }

    void saveDialogTexts()
    {
        QStringList buttons;
        QStringList labels;
        WhenModalOpens([&](QWidget& window) {
            QVERIFY(qobject_cast<QFileDialog*>(&window) != nullptr);
            const QDialogButtonBox* box = window.findChild<QDialogButtonBox*>();
            QVERIFY(box != nullptr);
            buttons = Texts(box->buttons());
            for (const QLabel* label : window.findChildren<QLabel*>())
                labels << label->text().remove(QLatin1Char('&'));
        });
        AskSaveFileName({QStringLiteral("Uložit jako"), QString(), QStringLiteral("Textový soubor (*.txt)"),
                         QStringLiteral("txt"), false});
        QCOMPARE(buttons, (QStringList{QStringLiteral("Uložit"), QStringLiteral("Zrušit")}));
        QVERIFY2(labels.contains(QStringLiteral("Název souboru:")),
                 qPrintable(labels.join(QLatin1Char('|'))));
        QVERIFY2(labels.contains(QStringLiteral("Soubory typu:")), qPrintable(labels.join(QLatin1Char('|'))));
    }
};

int main(int argc, char* argv[])
{
    Application application(argc, argv);
    LoadQtTranslation(); // as the program does before it makes its windows
    TranslationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_translation.moc"
