// The tray's windows: the borderless pairing panel with its four digit places, the
// About panel and the preferences pane, and the centring they share.
#pragma once

#include <QDialog>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <array>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPixmap;
class QPushButton;

// Origin of a window centred on a screen: each screen dimension truncated to an
// integer and halved by integer division, minus half the window's dimension
// (floating point). A 300-pixel panel on a 1441-pixel screen gets x 720 - 150 = 570.
QPointF centred_origin(const QSizeF& screen, const QSizeF& window);

// Moves window to centred_origin on the primary screen, offset by that screen's own
// position (which is 0,0 on a single-screen desktop).
void centre_on_main_screen(QWidget* window);

// A borderless panel that stays on top and never takes the keyboard focus: it is
// shown and raised without activation, so the focused window keeps the keyboard.
class CustomWindow : public QWidget {
    Q_OBJECT
  public:
    explicit CustomWindow(QWidget* parent = nullptr);
    QPointF initialLocation;  // kept, not otherwise used

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// text's QR code (libqrencode) as a pixmap: module_px pixels per module, dark on
// white with a quiet zone of four modules. A null pixmap when text cannot be encoded.
QPixmap qr_pixmap(const QString& text, int module_px);

// Shows a four-digit pairing code as four digit images, left to right.
class PairingPanel : public CustomWindow {
    Q_OBJECT
  public:
    static constexpr int kPlaces = 4;

    explicit PairingPanel(QWidget* parent = nullptr);

    // Clears the four places, then sets each to the image "<c>.png" of the code's
    // characters 0..3. A character without an image, or a place beyond the end of a
    // short code, stays empty.
    void setCode(const QString& code);
    void clearDigits();
    // The controller page for phones' browsers, shown under the code with its QR
    // code; "" hides it (the panel then has its plain size).
    void setPageUrl(const QString& url);
    QString pageUrl() const { return m_pageUrl; }

    // The resource name shown at place (":/images/4.png"), "" when empty.
    QString digitImage(int place) const;
    QLabel* digitPlace(int place) const { return m_places.at(static_cast<std::size_t>(place)); }

  private:
    std::array<QLabel*, kPlaces> m_places{};
    std::array<QString, kPlaces> m_names{};
    QLabel* m_pageQr = nullptr;
    QLabel* m_pageLabel = nullptr;
    QString m_pageUrl;
};

// The controller page's address and QR code, for the menu's "Play from a phone's
// browser".
class PagePanel : public QWidget {
    Q_OBJECT
  public:
    explicit PagePanel(QWidget* parent = nullptr);
    void setPageUrl(const QString& url);
    QString pageUrl() const { return m_url; }

  private:
    QLabel* m_qr = nullptr;
    QLabel* m_label = nullptr;
    QString m_url;
};

class AboutPanel : public QWidget {
    Q_OBJECT
  public:
    explicit AboutPanel(QWidget* parent = nullptr);
};

// The desktop name and "Ask for the code every time", with OK and Cancel.
class PreferencesPane : public QWidget {
    Q_OBJECT
  public:
    explicit PreferencesPane(QWidget* parent = nullptr);
    QLineEdit* clientNameField() const { return m_field; }
    QCheckBox* alwaysPairBox() const { return m_alwaysPair; }
    QPushButton* okButton() const { return m_ok; }
    // Whether phones' browsers get the controller page (applies from the next start).
    QCheckBox* webControllerBox() const { return m_webController; }
    QPushButton* cancelButton() const { return m_cancel; }

  signals:
    void okClicked();
    void cancelClicked();

  private:
    QLineEdit* m_field = nullptr;
    QCheckBox* m_alwaysPair = nullptr;
    QCheckBox* m_webController = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};
