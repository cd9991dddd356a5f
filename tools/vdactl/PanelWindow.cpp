/*
 * Shows the panel's frames in an SDL window and passes the user's input back, with a DisplayBridge
 * as the only link between the two sides. Each turn of the loop drains the SDL events into the
 * bridge, uploads the latest frame under the bridge's lock, presents it, and may save one
 * screenshot. Closing the window only pushes a quit request; the loop goes on until the bridge
 * says the panel is done. Failing to open the display returns 2, a normal end 0.
 */
#include "PanelWindow.h"

#include <Product.h>
#include <sim/Gdi.h>
#include <windows.h>

#include <SDL.h>

#include <cstdio>

namespace {

using vdactl::DisplayBridge;
using vdactl::PanelSize;

// Zero stands for a key the panel is not sent; the caller's test of the result drops it.
UINT VirtualKey(SDL_Keycode key) {
    switch (key) {
    case SDLK_PAGEUP:
        return VK_PRIOR;
    case SDLK_PAGEDOWN:
        return VK_NEXT;
    case SDLK_HOME:
        return VK_HOME;
    case SDLK_END:
        return VK_END;
    case SDLK_LEFT:
        return VK_LEFT;
    case SDLK_RIGHT:
        return VK_RIGHT;
    case SDLK_UP:
        return VK_UP;
    case SDLK_DOWN:
        return VK_DOWN;
    default:
        return 0;
    }
}

} // namespace

namespace vdactl {

// The panel in an SDL window until it is closed or the panel exits.
int ShowPanelWindow(DisplayBridge& bridge, const std::string& screenshot) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        // No screenshot will come from a window that never opened, so the pending mark is cleared
        // on both early returns.
        bridge.shotPending = false;
        std::fprintf(stderr, "vdactl: no display (%s); use --headless\n", SDL_GetError());
        return 2;
    }
    // The panel's pixels go to the window from memory: no OpenGL driver to load for it.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_Window* window =
        SDL_CreateWindow(Product::IsProductB ? "orloctl" : "vdactl", SDL_WINDOWPOS_CENTERED,
                         SDL_WINDOWPOS_CENTERED, PanelSize, PanelSize, 0);
    SDL_Renderer* renderer =
        window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    // A failed window or renderer carries through as null to the texture, so the one test below
    // covers all three steps.
    SDL_Texture* texture =
        renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                     SDL_TEXTUREACCESS_STREAMING, PanelSize, PanelSize)
                 : nullptr;
    if (!texture) {
        bridge.shotPending = false;
        std::fprintf(stderr, "vdactl: cannot open the window (%s)\n", SDL_GetError());
        SDL_Quit();
        return 2;
    }
    // Motion events are sent with this state, so the panel can tell a drag from a plain move. Only
    // the left button changes it.
    bool buttonDown = false;
    // With no file name the shot counts as already taken.
    bool shot = screenshot.empty();
    Uint32 readySince = 0; // the screenshot waits for the panel to have painted for a while
    while (!bridge.done) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            switch (event.type) {
            case SDL_QUIT:
                // The loop does not stop here: the panel gets the request and ends the loop
                // through `done`.
                bridge.Push({DisplayBridge::Kind::Quit});
                break;
            case SDL_MOUSEBUTTONDOWN:
                if (event.button.button == SDL_BUTTON_LEFT) {
                    buttonDown = true;
                    bridge.Push({DisplayBridge::Kind::Down, event.button.x, event.button.y});
                }
                break;
            case SDL_MOUSEBUTTONUP:
                if (event.button.button == SDL_BUTTON_LEFT) {
                    buttonDown = false;
                    bridge.Push({DisplayBridge::Kind::Up, event.button.x, event.button.y});
                }
                break;
            case SDL_MOUSEMOTION:
                bridge.Push(
                    {DisplayBridge::Kind::Move, event.motion.x, event.motion.y, buttonDown});
                break;
            case SDL_MOUSEWHEEL: {
                // The event's y is the amount the wheel turned, so the pointer's position is asked
                // for separately.
                int x = 0, y = 0;
                SDL_GetMouseState(&x, &y);
                bridge.Push({DisplayBridge::Kind::Wheel, x, y, event.wheel.y});
                break;
            }
            case SDL_KEYDOWN:
                if (event.key.keysym.sym == SDLK_F1)
                    bridge.Push({DisplayBridge::Kind::TrayMenu});
                else if (event.key.keysym.sym == SDLK_F2)
                    bridge.Push({DisplayBridge::Kind::TrayClick});
                else if (UINT key = VirtualKey(event.key.keysym.sym))
                    bridge.Push({DisplayBridge::Kind::Key, 0, 0, static_cast<int>(key)});
                break;
            default:
                break;
            }
        }
        {
            // The lock is held for the whole upload, so code that changes the frame under the same
            // lock cannot do so halfway through the copy. A row is PanelSize pixels of four bytes.
            std::lock_guard guard(bridge.lock);
            if (bridge.frameReady)
                SDL_UpdateTexture(texture, nullptr, bridge.frame.data(), PanelSize * 4);
            else
                SDL_SetRenderDrawColor(renderer, 24, 26, 28, 255);
        }
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, nullptr);
        SDL_RenderPresent(renderer);
        bool ready;
        {
            std::lock_guard guard(bridge.lock);
            ready = bridge.frameReady;
        }
        // Zero means no frame has been seen yet; the time is set once, at the first one, and later
        // frames do not restart the wait.
        if (ready && !readySince)
            readySince = SDL_GetTicks();
        if (!shot && ready && SDL_GetTicks() - readySince > 500) {
            // The real window's pixels, read back from the renderer.
            SDL_Surface* pixels = SDL_CreateRGBSurfaceWithFormat(0, PanelSize, PanelSize, 32,
                                                                 SDL_PIXELFORMAT_ARGB8888);
            SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels->pixels,
                                 pixels->pitch);
            // The cairo surface borrows the SDL surface's memory, so it is destroyed first. RGB24
            // also has 32 bits a pixel and ignores the top byte, which leaves the alpha out of the
            // PNG.
            cairo_surface_t* copy = cairo_image_surface_create_for_data(
                static_cast<unsigned char*>(pixels->pixels), CAIRO_FORMAT_RGB24, PanelSize,
                PanelSize, pixels->pitch);
            shot = sim::ui::WritePng(copy, screenshot);
            cairo_surface_destroy(copy);
            SDL_FreeSurface(pixels);
            if (!shot) {
                std::fprintf(stderr, "vdactl: cannot write %s\n", screenshot.c_str());
                // A failed write is reported once and counts as taken; otherwise it would be tried
                // again on every turn.
                shot = true;
            }
            bridge.shotPending = false;
        }
        // Holds the loop to about 60 turns a second at most.
        SDL_Delay(16);
    }
    // The texture belongs to the renderer and the renderer to the window, so they go in the
    // reverse order of their creation.
    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}

} // namespace vdactl
