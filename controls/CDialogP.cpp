/*
 * Builds the licence window from a fixed five-entry template in dialog units, then reloads its
 * four pictures and lays the window out again by their pixel sizes each time it opens. The
 * constructor creates the pictures and one read-only text field, places them by converting
 * template units through the font's base units, and binds them to named members through a table
 * indexed by id. setVisible runs OnInitDialog on the first show after construction or after done.
 * Clicks on the two close pictures reach OnCommand and end the dialog with IDCLOSE; reject ends it
 * with IDCANCEL.
 */
#include "controls/CDialogP.h"

#include <QFontMetrics>
#include <QImage>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScrollBar>

#include "controls/CPngStatic.h"
#include "controls/DialogUnits.h"
#include "controls/ResourceImages.h"
#include "resources/ResourceIds.h"

namespace {

// The window's template: its size and its children, in dialog units of its 8-point font.
enum class Kind
{
    ImageStatic,
    // Differs from ImageStatic only in the true flag passed as CPngStatic's second constructor
    // argument.
    NotifyImageStatic,
    ReadOnlyText
};

struct TemplateControl
{
    int id;
    Kind kind;
    const char16_t* text;  // never drawn: the pictures carry the captions
    int x, y, cx, cy;
};

// Only the initial size: OnInitDialog replaces it with a fixed size taken from the title picture.
constexpr int kTemplateWidth = 309, kTemplateHeight = 176;
constexpr int kTemplateFontPoints = 8;

constexpr TemplateControl kTemplate[] = {
    {res::IDC_LICENSE_TITLE, Kind::ImageStatic, u"《Meridale》软件许可协议", 0, 0, 309, 15},
    {res::IDC_LICENSE_CLOSE_GLYPH, Kind::NotifyImageStatic, u"Static", 281, 5, 19, 8},
    {res::IDC_LICENSE_TEXT, Kind::ReadOnlyText, u"", 21, 30, 257, 116},
    {res::IDC_LICENSE_STRIP, Kind::ImageStatic, u"Static", 0, 157, 309, 19},
    {res::IDC_LICENSE_CLOSE_BUTTON, Kind::NotifyImageStatic, u"Static", 259, 159, 19, 8},
};

// A picture that failed to load measures 0, so the layout arithmetic still runs without a null
// dereference.
int ImageWidth(const std::unique_ptr<QImage>& image)
{
    return image ? image->width() : 0;
}
int ImageHeight(const std::unique_ptr<QImage>& image)
{
    return image ? image->height() : 0;
}

}  // namespace

CDialogP::CDialogP(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QString::number(res::IDD_LICENSE_DIALOG));
    setModal(true);
    QFont dialogFont = font();
    dialogFont.setPointSize(kTemplateFontPoints);
    setFont(dialogFont);

    // Every template rectangle is scaled by these base units, so all children grow or shrink with
    // the 8-point font.
    const QSize base = dlg::DialogBaseUnits(dialogFont);
    resize(dlg::DialogUnitsToPixels(QRect(0, 0, kTemplateWidth, kTemplateHeight), base).size());

    // Indexed by control id, so every template id must be at most IDC_LICENSE_CLOSE_BUTTON; slots
    // for ids not in the template stay null.
    QWidget* byId[res::IDC_LICENSE_CLOSE_BUTTON + 1] = {};
    for (const TemplateControl& control : kTemplate) {
        QWidget* child = nullptr;
        switch (control.kind) {
            case Kind::ImageStatic:
            case Kind::NotifyImageStatic:
                // The static shows nothing yet: its image pointer is set only in OnInitDialog.
                child = new CPngStatic(control.id, control.kind == Kind::NotifyImageStatic, this);
                break;
            case Kind::ReadOnlyText: {
                auto* edit = new QPlainTextEdit(this);
                edit->setObjectName(QString::number(control.id));
                edit->setReadOnly(true);
                edit->setFrameShape(QFrame::NoFrame);
                edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
                // White like a writable field, not the grey of a read-only one; the text keeps
                // the default colour.
                QPalette palette = edit->palette();
                for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
                    palette.setColor(group, QPalette::Base, Qt::white);
                edit->setPalette(palette);
                edit->setBackgroundVisible(false);
                child = edit;
                break;
            }
        }
        // The template text becomes the accessible name, since the pictures draw their own
        // captions.
        child->setAccessibleName(QString::fromUtf16(control.text));
        child->setGeometry(
            dlg::DialogUnitsToPixels(QRect(control.x, control.y, control.cx, control.cy), base));
        byId[control.id] = child;
    }
    // These casts hold only because each id's kind in the template matches the member's type.
    m_pngTitle = static_cast<CPngStatic*>(byId[res::IDC_LICENSE_TITLE]);
    m_pngCloseGlyph = static_cast<CPngStatic*>(byId[res::IDC_LICENSE_CLOSE_GLYPH]);
    m_pngFooter = static_cast<CPngStatic*>(byId[res::IDC_LICENSE_STRIP]);
    m_pngCloseButton = static_cast<CPngStatic*>(byId[res::IDC_LICENSE_CLOSE_BUTTON]);
    m_editLicence = static_cast<QPlainTextEdit*>(byId[res::IDC_LICENSE_TEXT]);
    // The template's "Static" would be read out for the two pictures that close the window.
    for (CPngStatic* close : {m_pngCloseGlyph, m_pngCloseButton}) {
        close->setAccessibleName(QStringLiteral("关闭"));
        close->SetAccessibleRole(QAccessible::PushButton);
    }
}

CDialogP::~CDialogP() = default;

void CDialogP::setVisible(bool visible)
{
    // The flag limits loading to once per opening; further setVisible(true) calls while the window
    // is open change nothing.
    if (visible && !m_bInitialised) {
        m_bInitialised = true;
        OnInitDialog();
    }
    QDialog::setVisible(visible);
}

void CDialogP::done(int result)
{
    m_bInitialised = false;  // the next opening starts afresh
    QDialog::done(result);
}

void CDialogP::reject()
{
    // Routed through done rather than QDialog::reject, so the flag is cleared and the next opening
    // loads afresh.
    done(IDCANCEL);
}

bool CDialogP::OnInitDialog()
{
    // New pictures for this opening; the previous opening's go now that nothing shows them.
    const unsigned ids[] = {res::IDP_LICENSE_TITLE, res::IDP_LICENSE_CLOSE_GLYPH,
                            res::IDP_LICENSE_STRIP, res::IDP_LICENSE_CLOSE_BUTTON};
    CPngStatic* statics[] = {m_pngTitle, m_pngCloseGlyph, m_pngFooter, m_pngCloseButton};
    // Index i pairs ids[i], statics[i] and m_images[i], so slot 0 is the title, 2 the strip and 3
    // the button. The static is pointed at the new image before the move assignment frees the old
    // one, so it never holds a freed picture.
    for (std::size_t i = 0; i < m_images.size(); ++i) {
        std::unique_ptr<QImage> image(LoadPngResourceImage(ids[i]));
        statics[i]->m_pImage = image.get();
        m_images[i] = std::move(image);
        statics[i]->update();
    }
    const auto& title = m_images[0];
    const auto& strip = m_images[2];
    const auto& button = m_images[3];

    QString text = QString::fromStdU16String(LicenceText());
    // LicenceText uses CRLF line ends; each one becomes a single LF before the text is set.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    m_editLicence->setPlainText(text);
    // Each opening starts at the top of the agreement, not where the previous reading stopped.
    m_editLicence->verticalScrollBar()->setValue(0);

    // The height follows from the width alone.
    const int w = ImageWidth(title);
    // For example, a title picture 412 px wide gives a height of 3*412/4 = 309; if the title fails
    // to load, the window becomes 0 by 0.
    const int h = 3 * w / 4;
    setFixedSize(w, h);

    // The title static shows the whole title bar: its template height is shorter than the
    // picture, which would leave a band of the window's grey between the title and the text.
    m_pngTitle->setGeometry(0, 0, w, ImageHeight(title));
    // The glyph always gets a 20 by 20 box, 25 px from the right edge and 12 from the top,
    // whatever its picture's size.
    m_pngCloseGlyph->setGeometry(w - 25, 12, 20, 20);
    m_pngFooter->setGeometry(0, h - ImageHeight(strip), w, ImageHeight(strip));
    // The button keeps its picture's own size and sits 5 px in from the bottom-right corner.
    m_pngCloseButton->setGeometry(w - ImageWidth(button) - 5, h - ImageHeight(button) - 5,
                                  ImageWidth(button), ImageHeight(button));
    // The text fills the band between the title and the strip; for example h = 309, a 60 px title
    // and a 50 px strip leave 199 px.
    m_editLicence->setGeometry(0, ImageHeight(title), w,
                               h - ImageHeight(title) - ImageHeight(strip));
    return true;
}

bool CDialogP::OnCommand(WPARAM wParam, LPARAM)
{
    const unsigned id = LOWORD(wParam);
    // Only notification code 0 from either close picture closes the window; anything else returns
    // false, so the caller may handle it.
    if (HIWORD(wParam) == 0 &&
        (id == res::IDC_LICENSE_CLOSE_GLYPH || id == res::IDC_LICENSE_CLOSE_BUTTON)) {
        done(IDCLOSE);
        return true;
    }
    return false;
}
