// The standard dialogs speak Dutch whatever the system language (the tests run
// with LANG=C), and the open dialog comes back where the user last chose a file.
#include "application.h"
#include "opendialog.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Runs inspect on the modal widget that the next event loop turn shows, then
// closes it with Cancel.
template <typename Widget> void whenShown(const std::function<void(Widget*)>& inspect)
{
    QTimer::singleShot(0, [inspect] {
        auto* w = qobject_cast<Widget*>(QApplication::activeModalWidget());
        ASSERT_NE(w, nullptr) << "no modal dialog";
        inspect(w);
        w->close();
    });
}

QStringList buttonTexts(QWidget* w)
{
    QStringList texts;
    for (auto* b : w->findChildren<QAbstractButton*>())
        if (!b->text().isEmpty())
            texts << b->text().remove('&');
    return texts;
}

class DutchDialogs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gui::installDutchTranslations()); }
};

TEST_F(DutchDialogs, OpenDialogLabelsAndButtons)
{
    QTemporaryDir dir;
    gui::OpenDialog dialog;
    dialog.filter = "MP3 bestanden (*.mp3)|*.mp3";
    dialog.initialDir = dir.path();
    QStringList texts;
    QStringList labels;
    QString shownDir;
    whenShown<QFileDialog>([&](QFileDialog* d) {
        texts = buttonTexts(d);
        for (auto* l : d->findChildren<QLabel*>())
            labels << l->text().remove('&');
        shownDir = d->directory().absolutePath();
    });
    EXPECT_FALSE(dialog.execute());
    EXPECT_TRUE(texts.contains("Openen")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains("Annuleren")) << texts.join('|').toStdString();
    EXPECT_TRUE(labels.contains("Zoeken in:")) << labels.join('|').toStdString();
    EXPECT_TRUE(labels.contains("Bestandsnaam:")) << labels.join('|').toStdString();
    EXPECT_EQ(shownDir, QDir(dir.path()).absolutePath());
}

TEST_F(DutchDialogs, MessageBoxButtons)
{
    struct Case {
        QMessageBox::StandardButton button;
        const char* text;
    };
    for (const Case& c : {Case{QMessageBox::Cancel, "Annuleren"}, Case{QMessageBox::Yes, "Ja"},
                          Case{QMessageBox::No, "Nee"}, Case{QMessageBox::Close, "Sluiten"}}) {
        QMessageBox box(QMessageBox::NoIcon, "t", "x", c.button);
        EXPECT_EQ(box.button(c.button)->text().remove('&'), c.text);
    }
}

// A chosen file's folder is where the dialog opens the next time.
TEST(OpenDialogFolder, FollowsTheLastChoice)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkdir("muziek");
    const QString file = dir.filePath("muziek/a.mp3");
    gui::OpenDialog dialog;
    QString seen = "unset";
    gui::setOpenDialogScript([&](const gui::OpenDialog& d) -> std::optional<QString> {
        seen = d.initialDir;
        return file;
    });
    ASSERT_TRUE(dialog.execute());
    EXPECT_EQ(seen, "");
    EXPECT_EQ(dialog.initialDir, dir.filePath("muziek"));
    ASSERT_TRUE(dialog.execute());
    EXPECT_EQ(seen, dir.filePath("muziek"));
    gui::setOpenDialogScript({});
}

} // namespace
