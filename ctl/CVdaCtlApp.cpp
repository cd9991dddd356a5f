/*
 * Claims a named mutex, runs the dialog inside InitInstance and closes the mutex handle in
 * ExitInstance.
 */
#include "CVdaCtlApp.h"

#include "CVdaCtlDlg.h"

#include <Product.h>

#include <commctrl.h>

CVdaCtlApp::CVdaCtlApp() : CWinAppEx(Product::IsProductB ? "orloctl" : "vdactl") {}

BOOL CVdaCtlApp::InitInstance() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&controls);
    CWinAppEx::InitInstance();
    AfxEnableControlContainer();
    SetRegistryKey("Tarnwick");

    m_hMutex = ::CreateMutexA(nullptr, TRUE, Product::PanelMutexName);
    // CreateMutex returns a valid handle even when the name exists, so the last error decides, and
    // it must be read before another call changes it.
    if (!m_hMutex || ::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::MessageBoxA(nullptr, "Control Panel is already running", "Warning", MB_OK);
        return FALSE;
    }
    CVdaCtlDlg dialog;
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    // FALSE makes MFC skip its message loop and go straight to ExitInstance.
    return FALSE;
}

int CVdaCtlApp::ExitInstance() {
    if (m_hMutex)
        ::CloseHandle(m_hMutex);
    m_hMutex = nullptr;
    return CWinAppEx::ExitInstance();
}
