// The installer window: built from dialog template 102, skinned and laid out once, asks the
// service for the current installer at start, and ends only through done(IDCLOSE).
#pragma once

#include <QMessageBox>
#include <QPixmap>
#include <QPoint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controls/CPictureEx.h"
#include "install/CInstallerWindowBase.h"

class QImage;

class COnlineInstallerDlg : public CInstallerWindowBase
{
    Q_OBJECT
public:
    explicit COnlineInstallerDlg(QWidget* parent = nullptr);
    ~COnlineInstallerDlg() override;

    // Initialises the window, then runs it modally unless the initialisation already ended it.
    int DoModal();

    // Children, icons, adapter address, skin, layout, version query. False when the version
    // query ended the window (the service refused the machine's clock).
    bool OnInitDialog();

    void done(int result) override;
    void reject() override;  // Esc and the dialog's own cancel path end nothing

    // The vendor's Ed25519 release key as the standard base64 of its 32 bytes, from the build;
    // empty: the version reply's signature is not checked. Set before OnInitDialog.
    std::string m_strReleasePublicKey;

    QWidget* Control(int id) const;  // a child of template 102 by its control number

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

    void OnWindowMessage(const CWindowMessage& message) override;
    long OnInstallerError(WPARAM wParam, LPARAM lParam);

    // A message box owned by the window, without icon; an empty caption shows the
    // application name.
    QMessageBox::StandardButton MessageBox(const QString& text, const QString& caption,
                                           QMessageBox::StandardButtons buttons);

    // Start-up steps (core, version query, skin and layout live in separate sources).
    void DoDataExchange();
    bool QueryInstallerVersion();
    // Records why the version query failed (the run log, one line on standard error) and posts
    // the error the window reports; only the first cause counts.
    void VersionQueryFailed(const std::string& cause);
    void AssembleSkin();
    void LayOutWindow();

private:
    // The skin's still pictures, decoded on a thread of their own while the window is built.
    struct SkinPictures
    {
        QImage background;                                 // bitmap 130
        std::map<unsigned, std::unique_ptr<QImage>> pngs;  // LoadPngResourceImage's, by number
    };
    static SkinPictures DecodeSkinPictures();

    const QImage* KeepImage(QImage* image);
    // Bitmap 130 for a device with the given pixel ratio (skin and layout source).
    const QPixmap& Background(qreal devicePixelRatio);

    std::future<SkinPictures> m_skinPictures;       // taken by AssembleSkin
    CPictureEx::Preload m_bannerPreload;            // the banner's frames, taken by AssembleSkin
    std::map<int, QWidget*> m_controls;             // template children by control number
    std::vector<std::unique_ptr<QImage>> m_images;  // skin pictures, kept for the window's life
    QPixmap m_background;                           // bitmap 130, tiled from the top-left corner
    QPixmap m_background2x;                         // bitmap 130 at twice the size, once needed
    QSize m_downloadImageSize{0, 0};                // picture 155 as loaded
    QPoint m_dragOffset;
    bool m_bManualDrag = false;
    bool m_bInitialised = false;
    bool m_bAskingToClose = false;
    std::string m_strFailureCause;  // the error box's cause; empty: none known to the window
};
