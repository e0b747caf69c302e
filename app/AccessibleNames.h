// Names and roles a screen reader reads for the installer window's image controls, which show
// their captions only as pictures.
#pragma once

class COnlineInstallerDlg;

void DescribeForAssistiveTechnology(const COnlineInstallerDlg& dlg);
