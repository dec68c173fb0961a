// A key of the on-screen keyboard: the pointing-hand cursor while the mouse is
// over it, and an optional pair of images for outside and inside.
#ifndef VO_PANELKIT_CUSTOM_CURSOR_BUTTON_H
#define VO_PANELKIT_CUSTOM_CURSOR_BUTTON_H

#include <string>

enum class CursorShape { kPointingHand, kArrow };

class CursorButtonView {
 public:
  virtual ~CursorButtonView() = default;
  virtual void ShowCursor(CursorShape shape) = 0;
  virtual void ShowImage(const std::string& image) = 0;
};

class CustomCursorButton {
 public:
  explicit CustomCursorButton(CursorButtonView* view) : m_view(view) {}

  void mouseEntered();
  void mouseExited();
  // Sets both images and shows the normal one.
  void setNormalImage(const std::string& normal, const std::string& hover);
  const std::string& normalImage() const { return _normalImage; }
  const std::string& hoverImage() const { return _hoverImage; }

 private:
  CursorButtonView* m_view;
  std::string _normalImage;  // empty: none, the button's look stays
  std::string _hoverImage;
};

#endif
