// The installer window's skin and layout, done once before the window is first shown.
#include <QImage>
#include <QLabel>

#include "app/COnlineInstallerDlg.h"
#include "app/DialogTemplate.h"
#include "app/WindowLayout.h"
#include "controls/CMyProgressCtrl.h"
#include "controls/CPictureEx.h"
#include "controls/CPngStatic.h"
#include "controls/MyEditBrowseCtrl.h"
#include "controls/ResourceImages.h"
#include "resources/ResourceIds.h"

namespace {

#ifdef _WIN32
const QString kDefaultFolder = QStringLiteral("C:\\Program Files\\Vantora");
#else
const QString kDefaultFolder = QStringLiteral("/opt/Vantora");
#endif

// Gives an image static its picture and its picture's size, so nothing of it is cut off.
void SetPicture(CPngStatic* control, const QImage* image)
{
    if (!control)
        return;
    control->m_pImage = image;
    if (image && !image->isNull())
        control->resize(image->size());
}

void Place(QWidget* control, const QRect& rect)
{
    if (control) {
        control->setGeometry(rect);
        control->update();
    }
}

QSize SizeOf(const QWidget* control)
{
    return control ? control->size() : QSize(0, 0);
}

}  // namespace

COnlineInstallerDlg::SkinPictures COnlineInstallerDlg::DecodeSkinPictures()
{
    SkinPictures skin;
    skin.background = QImage(QStringLiteral(":/BITMAP/%1").arg(res::IDB_BACKGROUND));
    for (const unsigned id : {res::IDP_LOGO, res::IDP_CLOSE, res::IDP_MINIMIZE, res::IDP_DOWNLOAD,
                              res::IDP_INSTALL, res::IDP_AGREE_TICKED, res::IDP_FOLDER})
        skin.pngs[id].reset(LoadPngResourceImage(id));
    return skin;
}

void COnlineInstallerDlg::AssembleSkin()
{
    SkinPictures skin = m_skinPictures.valid() ? m_skinPictures.get() : DecodeSkinPictures();
    const auto picture = [this, &skin](unsigned id) { return KeepImage(skin.pngs[id].release()); };

    // 1. The background bitmap, tiled from the top-left corner.
    m_background = QPixmap::fromImage(skin.background);
    update();

    // 2. Logo, close and minimise glyphs: onto the banner, above the animation, their clicks
    //    to the banner.
    const std::pair<CPngStatic*, unsigned> onBanner[] = {{m_pngLogo, res::IDP_LOGO},
                                                         {m_pngClose, res::IDP_CLOSE},
                                                         {m_pngMinimize, res::IDP_MINIMIZE}};
    for (const auto& [control, id] : onBanner) {
        SetPicture(control, picture(id));
        if (control && m_picBanner) {
            const QPoint at = control->pos();
            control->setParent(m_picBanner);
            control->move(at);
            control->show();
        }
    }

    // 3. Download button, install button and agreement box stay on the window.
    const QImage* download = picture(res::IDP_DOWNLOAD);
    m_downloadImageSize = download ? download->size() : QSize(0, 0);
    SetPicture(m_pngDownload, download);
    SetPicture(m_pngInstall, picture(res::IDP_INSTALL));
    SetPicture(m_pngAgree, picture(res::IDP_AGREE_TICKED));

    // 4. The folder glyph on the browse button.  5. The default folder.
    if (m_editFolder) {
        m_editFolder->m_pButtonImage = picture(res::IDP_FOLDER);
        m_editFolder->setText(kDefaultFolder);
    }

    // 6. The banner animation; a banner that fails to load stays empty.
    if (m_picBanner) {
        m_picBanner->LoadFromResource("GIF", res::IDG_BANNER, &m_bannerPreload);
        m_picBanner->StartAnimation();
    }
}

const QPixmap& COnlineInstallerDlg::Background(qreal devicePixelRatio)
{
    // Without a skin there is no background at any ratio.
    if (m_background.isNull() || PictureScale(devicePixelRatio) == 1)
        return m_background;
    // Decoded the first time a high-density screen shows the window; the tiles then cover the
    // same logical area with device pixels.
    if (m_background2x.isNull()) {
        m_background2x = QPixmap(QStringLiteral(":/BITMAP/%1@2x").arg(res::IDB_BACKGROUND));
        if (m_background2x.isNull())
            return m_background;
        m_background2x.setDevicePixelRatio(2);
    }
    return m_background2x;
}

void COnlineInstallerDlg::LayOutWindow()
{
    // 1. Every position follows from the banner picture's width.
    WindowLayoutInput in;
    in.bannerWidth = m_picBanner ? m_picBanner->m_size.width() : 0;
    in.downloadImage = m_downloadImageSize;
    in.downloading = SizeOf(m_stcDownloading);
    in.percent = SizeOf(m_stcPercent);
    in.install = SizeOf(m_pngInstall);
    in.folder = SizeOf(m_editFolder);
    in.agree = SizeOf(m_pngAgree);
    in.agreeText = SizeOf(m_stcAgreeText);
    in.licenseLink = SizeOf(m_stcLicenseLink);
    in.networkHint = SizeOf(m_stcNetworkHint);
    const WindowLayout layout = ComputeWindowLayout(in);

    // 2. The window, at the screen's top-left corner; its size never changes afterwards.
    move(layout.window.topLeft());
    setFixedSize(layout.window.size());

    // 3. The controls, in this order.
    Place(m_pngClose, layout.close);
    Place(m_pngMinimize, layout.minimize);
    Place(m_pngDownload, layout.download);
    Place(m_progress, layout.progress);
    Place(m_stcDownloading, layout.downloading);
    Place(m_stcPercent, layout.percent);
    Place(m_pngInstall, layout.install);
    Place(m_editFolder, layout.folder);
    Place(m_pngAgree, layout.agree);
    Place(m_stcAgreeText, layout.agreeText);
    Place(m_stcLicenseLink, layout.licenseLink);
    Place(m_stcNetworkHint, layout.networkHint);

    // 4. What only the download shows (1037 is never shown): the template's hidden rows.
    for (const dlg::DialogItem& item : dlg::InstallerDialogTemplate().items)
        if (QWidget* control = Control(item.id); control && !item.visibleAtStart)
            control->hide();

    // 5. The progress bar: 0 to 100, at 0, drawn from pictures 146 and 145.
    if (m_progress) {
        m_progress->SetRange(0, 100);
        m_progress->SetPos(0);
        m_progress->SetImages(res::IDP_PROGRESS_BAR, res::IDP_PROGRESS_TRACK, "PNG");
    }
}
