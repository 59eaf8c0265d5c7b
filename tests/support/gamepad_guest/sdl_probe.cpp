// bm_gamepad_sdl_probe: what an SDL game sees. Opens the first joystick as an SDL
// game controller (SDL's own mapping database decides) and prints, flushed at once:
//
//   opened NAME mapped 0|1       the controller was opened
//   down BUTTON | up BUTTON      SDL's button names ("a", "dpup", ...)
//
// Exits after 20 s or on SIGTERM (SDL's quit event).
#include <SDL2/SDL.h>

#include <cstdio>

int main() {
    if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) {
        std::printf("error %s\n", SDL_GetError());
        return 1;
    }
    const Uint32 start = SDL_GetTicks();
    SDL_GameController* controller = nullptr;
    bool quit = false;
    while (!quit && SDL_GetTicks() - start < 20000) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (event.type == SDL_QUIT) quit = true;
            if (event.type == SDL_CONTROLLERBUTTONDOWN || event.type == SDL_CONTROLLERBUTTONUP) {
                std::printf("%s %s\n", event.type == SDL_CONTROLLERBUTTONDOWN ? "down" : "up",
                            SDL_GameControllerGetStringForButton(
                                static_cast<SDL_GameControllerButton>(event.cbutton.button)));
                std::fflush(stdout);
            }
        }
        if (controller == nullptr && SDL_NumJoysticks() > 0) {
            const int mapped = SDL_IsGameController(0) ? 1 : 0;
            controller = SDL_GameControllerOpen(0);
            std::printf("opened %s mapped %d\n", SDL_JoystickNameForIndex(0), mapped);
            std::fflush(stdout);
        }
        SDL_Delay(5);
    }
    if (controller != nullptr) SDL_GameControllerClose(controller);
    SDL_Quit();
    return 0;
}
