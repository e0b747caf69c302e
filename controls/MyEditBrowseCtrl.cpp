/*
 * A line edit with a folder button inside its right edge. Clicking the button opens a folder
 * chooser, which starts at the nearest existing folder of the typed path. A chosen folder replaces
 * the text, written with native separators. The button is a child tool button that paints only the
 * field's m_pButtonImage, picked for the screen's pixel ratio. PlaceButton runs after every
 * resize, because both the button's geometry and the text's right margin follow the field's size.
 */
#include "controls/MyEditBrowseCtrl.h"

#include <algorithm>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QToolButton>

#include "controls/ResourceImages.h"

namespace {

// This is the widest the button gets; PlaceButton narrows it when the field's inside is smaller.
constexpr int kButtonWidth = 22;  // the 16-pixel glyph plus its 3-pixel margins
constexpr int kGlyphMargin = 3;

// The browse button shows only the folder glyph; hover and press leave it as it is.
class BrowseButton : public QToolButton
{
public:
    BrowseButton(const MyEditBrowseCtrl* field, QWidget* parent)
        : QToolButton(parent), m_field(field)
    {
        setCursor(Qt::ArrowCursor);
        setFocusPolicy(Qt::NoFocus);
        setAutoRaise(true);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    // OnDrawBrowseButton: the folder glyph, scaled into the button inside a small margin.
    void paintEvent(QPaintEvent*) override
    {
        // Above pixel ratio 1 this gives the 2x drawing when one exists, else the image itself; a
        // null picture or an empty target paints nothing.
        const QImage* image = PictureForDevice(m_field->m_pButtonImage, devicePixelRatioF());
        const QRect target =
            rect().adjusted(kGlyphMargin, kGlyphMargin, -kGlyphMargin, -kGlyphMargin);
        if (!image || image->isNull() || target.width() <= 0 || target.height() <= 0)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, *image, image->rect());
    }

private:
    const MyEditBrowseCtrl* m_field;
};

}  // namespace

MyEditBrowseCtrl::MyEditBrowseCtrl(int id, QWidget* parent)
    : QLineEdit(parent), m_pButton(new BrowseButton(this, this))
{
    setObjectName(QString::number(id));
    m_pButton->setObjectName(QStringLiteral("browse"));
    m_pButton->setAccessibleName(QStringLiteral("选择文件夹"));
    connect(m_pButton, &QToolButton::clicked, this, [this] { OnBrowse(); });
    PlaceButton();
}

void MyEditBrowseCtrl::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    PlaceButton();
}

void MyEditBrowseCtrl::PlaceButton()
{
    // Inside the field's frame, at its right edge; the text stops short of it.
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    // Example: in a 200 x 30 field with a 2-pixel frame, inner is 26 and the button width is 22,
    // placed at x 176, y 2; the text's right margin becomes 22.
    const int inner = std::max(0, height() - 2 * frame);
    const int buttonWidth = std::min(kButtonWidth, std::max(0, width() - 2 * frame));
    m_pButton->setGeometry(width() - frame - buttonWidth, frame, buttonWidth, inner);
    QMargins margins = textMargins();
    margins.setRight(buttonWidth);
    setTextMargins(margins);
}

QString MyEditBrowseCtrl::BrowseStartFolder() const
{
    QString folder = QDir::fromNativeSeparators(text().trimmed());
    if (folder.isEmpty())
        return QDir::homePath();
    // A relative path resolves against the process's current folder. The loop climbs to the
    // nearest existing folder, so "a/b/c" where only "a/b" exists starts at "a/b". At the root the
    // parent equals the path itself, and home is used.
    QFileInfo info(QDir::cleanPath(QDir(QDir::currentPath()).absoluteFilePath(folder)));
    while (!info.isDir()) {
        const QString parent = info.absolutePath();
        if (parent == info.absoluteFilePath())
            return QDir::homePath();
        info = QFileInfo(parent);
    }
    return info.absoluteFilePath();
}

QString MyEditBrowseCtrl::ChooseFolder(const QString& start)
{
    return QFileDialog::getExistingDirectory(this, QStringLiteral("选择文件夹"), start,
                                             QFileDialog::ShowDirsOnly);
}

void MyEditBrowseCtrl::OnBrowse()
{
    const QString chosen = ChooseFolder(BrowseStartFolder());
    if (chosen.isEmpty())
        return;  // cancelled: the typed text stays
    setText(QDir::toNativeSeparators(chosen));
    setFocus();
}
