/*
 * Swaps cursor and image as the mouse enters and leaves; an empty image name leaves the current
 * picture in place.
 */
#include "custom_cursor_button.h"

void CustomCursorButton::mouseEntered() {
  m_view->ShowCursor(CursorShape::kPointingHand);
  if (!_hoverImage.empty()) m_view->ShowImage(_hoverImage);
}

void CustomCursorButton::mouseExited() {
  m_view->ShowCursor(CursorShape::kArrow);
  if (!_normalImage.empty()) m_view->ShowImage(_normalImage);
}

void CustomCursorButton::setNormalImage(const std::string& normal, const std::string& hover) {
  _normalImage = normal;
  _hoverImage = hover;
  // Shown even while the mouse is inside; the hover image waits for the next entry.
  if (!_normalImage.empty()) m_view->ShowImage(_normalImage);
}
