/*
 * Holds the installer window's dialog template as constant data: fourteen items with id, UTF-8
 * text, style, rectangle in dialog units and whether each shows after layout, plus the window's
 * style, extended style, size and font size. InstallerDialogTemplate hands out the whole table.
 * DialogFont builds the font that the dialog units are measured with.
 */
#include "app/DialogTemplate.h"

#include <QApplication>
#include <QFontMetrics>
#include <array>

#include "resources/ResourceIds.h"

namespace dlg {

namespace {

// The base style of the plain statics; items add SS_NOTIFY, SS_CENTER and the like on top of it.
constexpr unsigned kStatic = WS_CHILD | WS_VISIBLE | WS_GROUP;

// The 14 must match the number of initializers; a shorter list would value-initialize the rest,
// leaving items with id 0 and a null text.
const std::array<DialogItem, 14> kItems = {{
    {res::IDC_DOWNLOADING, "正在下载", kStatic, {127, 135, 28, 8}, false},
    {res::IDC_PERCENT, "100%", kStatic, {169, 135, 20, 8}, false},
    {res::IDC_PROGRESS, "", WS_CHILD | WS_VISIBLE, {29, 150, 235, 6}, false},
    {res::IDC_BANNER, "", WS_CHILD | WS_VISIBLE | SS_BLACKRECT, {0, 0, 294, 88}, true},
    {res::IDC_LOGO, "Static", kStatic, {7, 6, 19, 8}, true},
    {res::IDC_MINIMIZE, "Static", kStatic | SS_NOTIFY, {264, 6, 10, 8}, true},
    {res::IDC_CLOSE, "Static", kStatic | SS_NOTIFY, {281, 6, 8, 8}, true},
    {res::IDC_DOWNLOAD,
     "",
     kStatic | SS_CENTER | SS_NOTIFY | SS_CENTERIMAGE,
     {98, 167, 113, 28},
     false},
    {res::IDC_INSTALL, "立即安装", kStatic | SS_NOTIFY, {107, 116, 94, 23}, true},
    {res::IDC_FOLDER,
     "",
     WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
     {29, 147, 235, 14},
     true},
    {res::IDC_AGREE, "Static", kStatic | SS_NOTIFY, {17, 182, 15, 8}, true},
    {res::IDC_AGREE_TEXT, "阅读并同意", kStatic, {37, 182, 41, 8}, true},
    {res::IDC_LICENSE_LINK, "软件许可协议", kStatic | SS_NOTIFY, {87, 182, 49, 8}, true},
    {res::IDC_NETWORK_HINT, "请保持网络连接畅通!", kStatic, {94, 166, 99, 8}, false},
}};

// A 296 by 200 dialog-unit window with a 9-point font; items is a span over kItems, so both live
// for the whole program.
const DialogTemplate kInstallerDialog = {
    res::IDD_ONLINEINSTALLER_DIALOG,
    WS_POPUP | WS_VISIBLE | DS_SETFOREGROUND | DS_SETFONT | DS_FIXEDSYS,
    WS_EX_APPWINDOW,
    {296, 200},
    9,
    kItems,
};

}  // namespace

const DialogTemplate& InstallerDialogTemplate()
{
    return kInstallerDialog;
}

QFont DialogFont()
{
    QFont font = QApplication::font();
    // Only the point size comes from the template; the family and other attributes stay the
    // application's.
    font.setPointSize(kInstallerDialog.fontPointSize);
    return font;
}

}  // namespace dlg
