// Product B's build of the control panel: its texts, its tray order and poll, its artwork.
#include "PanelFixture.h"

#include "res/resource.h"

#include <Product.h>
#include <ProductA.h>

namespace {

static_assert(Product::IsProductB, "built for product B");

TEST_F(PanelTest, ProductBTextsTrayAndSettingsArtwork) {
    // Product B's kernel driver is not ours: our driver, under B's service name, for our device.
    Boot();
    Machine().InstallDriver(sim::UsbHardwareId(ProductA::UsbVendorId, ProductA::UsbProductId),
                            Product::ServiceName, DriverEntry);
    Plug();
    sim::ui::RefuseNotifyIconAdds(true);
    WithPanel(
        [&](Panel& panel) {
            EXPECT_EQ(WindowTitle(panel.window),
                      "TARNWICK ORLO Control Panel v1.1.5.10 - Connected");
            EXPECT_TRUE(sim::MessageBoxes().empty()) << "product B says nothing of a refused icon";
            sim::ui::RefuseNotifyIconAdds(false);
            Sleep(CSystemTray::RetryMs + 10);
            ASSERT_EQ(sim::ui::NotifyIcons().size(), 1u);
            EXPECT_EQ(sim::ui::NotifyIcons()[0].tip, "TARNWICK ORLO Control Panel v1.1.5.10");

            sim::ui::ClickNotifyIcon(panel.window, CVdaCtlDlg::TrayIconId, WM_RBUTTONUP);
            Settle();
            EXPECT_EQ(sim::ui::LastTrackedMenu().items[2].text, "Link volume controls");

            // The poll writes the product name on every tick.
            panel.dialog->m_aboutPage->m_product.SetText("");
            Sleep(CVdaCtlDlg::PollMs + 5);
            EXPECT_STREQ(panel.dialog->m_aboutPage->m_product.GetText(), "ORLO");
            EXPECT_STREQ(panel.dialog->m_aboutPage->m_version.GetText(), "1.1.5.10");

            // The settings page shows product B's own background.
            ShowWindow(panel.window, SW_SHOW);
            PostMessageA(panel.window, WM_COMMAND, MAKEWPARAM(IDC_PAGE_SETTINGS, BN_CLICKED), 0);
            Settle();
            HBITMAP background = LoadBitmapA(nullptr, MAKEINTRESOURCEA(IDB_SETTING_BACKGROUND));
            POINT at = OnPage(440, 20);
            EXPECT_EQ(sim::ui::ScreenPixel(panel.window, at.x, at.y),
                      sim::ui::PixelAt(sim::ui::BitmapSurface(background), 440, 20));
            DeleteObject(background);
        },
        "orloctl");
}

} // namespace
