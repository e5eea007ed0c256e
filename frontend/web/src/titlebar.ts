// The overlay title bar of the desktop window: drag region and icon.
import { errorText, isFullscreen, onWindowResized } from './desktop.ts';

export const TITLE_BAR_HEIGHT = 38;

export async function mountTitleBar(onError: (text: string) => void): Promise<HTMLElement> {
  const bar = document.createElement('div');
  bar.id = 'titlebar';
  bar.setAttribute('data-morva-drag-region', '');
  const icon = document.createElement('img');
  icon.src = '/icon.png';
  icon.width = 16;
  icon.height = 16;
  icon.alt = '';
  bar.append(icon);
  document.body.prepend(bar);
  document.body.classList.add('with-titlebar');
  const place = async () => {
    try {
      bar.classList.toggle('fullscreen', await isFullscreen());
    } catch (err) {
      onError(`Could not read the window state: ${errorText(err)}`);
    }
  };
  await place();
  await onWindowResized(() => void place()).catch((err) => onError(errorText(err)));
  return bar;
}
