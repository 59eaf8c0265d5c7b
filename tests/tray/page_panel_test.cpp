// The controller page in the tray: its address and QR code in the pairing panel and
// behind a menu item when the server serves the page, neither when it does not;
// the QR code is the address's, module for module.
#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMenu>

#include "core/core.h"
#include "shell/qr.h"
#include "support.h"
#include "tray/app_controller.h"
#include "tray/panels.h"
#include "tray_support.h"

namespace {

using traytest::no_launcher;

TEST(PagePanel, ServedPageIsShownWithItsCodeInThePanelAndTheMenu) {
    bmtest::TestServer server([](bm_server_options& o) { o.web_port = 0; });
    AppController controller(server.get(), nullptr, no_launcher());
    const QString url = QString::fromStdString(server_summary(server.get()).web_url);
    ASSERT_TRUE(url.startsWith(QStringLiteral("http://127.0.0.1:"))) << url.toStdString();
    ASSERT_NE(controller.pageAction(), nullptr);
    EXPECT_TRUE(controller.pageAction()->text().contains(url));
    EXPECT_TRUE(controller.statusMenu()->actions().contains(controller.pageAction()));
    EXPECT_EQ(controller.windowToShow()->pageUrl(), url);
    EXPECT_EQ(controller.pagePanel()->pageUrl(), url);
    // The panel grows by the code's room and shows it.
    const QLabel* qr = controller.windowToShow()->findChild<QLabel*>(QStringLiteral("pageQr"));
    ASSERT_NE(qr, nullptr);
    EXPECT_FALSE(qr->pixmap().isNull());
    EXPECT_GT(controller.windowToShow()->height(), PairingPanel().height() + qr->height());
}

TEST(PagePanel, WithoutThePageThePanelKeepsItsSizeAndTheMenuItsItems) {
    bmtest::TestServer server;  // no controller page
    AppController controller(server.get(), nullptr, no_launcher());
    EXPECT_EQ(controller.pageAction(), nullptr);
    EXPECT_TRUE(controller.windowToShow()->pageUrl().isEmpty());
    EXPECT_EQ(controller.windowToShow()->size(), PairingPanel().size());
}

TEST(PagePanel, PixmapHoldsTheModulesOfTheAddress) {
    const std::string url = "http://192.168.1.20:30004/";
    const auto modules = qr_modules(url);
    ASSERT_FALSE(modules.empty());
    const int scale = 3, quiet = 4;
    const QImage image = qr_pixmap(QString::fromStdString(url), scale).toImage();
    ASSERT_EQ(image.width(), (static_cast<int>(modules.size()) + 2 * quiet) * scale);
    for (std::size_t y = 0; y < modules.size(); ++y)
        for (std::size_t x = 0; x < modules.size(); ++x) {
            const QRgb pixel = image.pixel((static_cast<int>(x) + quiet) * scale + 1,
                                           (static_cast<int>(y) + quiet) * scale + 1);
            ASSERT_EQ(qGray(pixel) < 128, static_cast<bool>(modules[y][x])) << x << "," << y;
        }
    // The quiet zone is light.
    EXPECT_GT(qGray(image.pixel(1, 1)), 128);
    EXPECT_EQ(qr_terminal_lines(url).size(), (modules.size() + 2 * 2 + 1) / 2);
}

}  // namespace
