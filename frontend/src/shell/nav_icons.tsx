// The sidebar's icons, drawn like the kit's.

import type { ReactNode } from "react";
import { Icon } from "../kit/icons";

const paths = {
  profiles: <><circle cx="6" cy="5.5" r="2.25" /><path d="M2 13c.4-2.3 2-3.5 4-3.5s3.6 1.2 4 3.5M10.5 3.5a2.25 2.25 0 0 1 0 4M12 9.75c1.1.4 1.8 1.5 2 3.25" /></>,
  route: <><circle cx="4" cy="12" r="1.75" /><circle cx="12" cy="4" r="1.75" /><path d="M5.75 12h4.5a2 2 0 0 0 0-4h-4.5a2 2 0 0 1 0-4h4.5" /></>,
  zap: <path d="M8.75 1.75 3.5 9h4l-.75 5.25L12.5 7h-4z" />,
  ext: <path d="M6 2.75h2.5v1.5a1.25 1.25 0 0 0 2.5 0v-1.5h2.25v4h-1.5a1.25 1.25 0 0 0 0 2.5h1.5v4H2.75V9.25h1.5a1.25 1.25 0 0 0 0-2.5h-1.5v-4H6" />,
  sync: <path d="M13 6.5A5.25 5.25 0 0 0 3.5 4.75M3 2.5v2.75h2.75M3 9.5a5.25 5.25 0 0 0 9.5 1.75M13 13.5v-2.75h-2.75" />,
  team: <><circle cx="8" cy="5" r="2.25" /><path d="M3.5 13.25c.4-2.2 2.2-3.5 4.5-3.5s4.1 1.3 4.5 3.5" /><path d="M2 9.5c.3-1 1-1.6 2-1.9M14 9.5c-.3-1-1-1.6-2-1.9" /></>,
  trash: <path d="M2.75 4.25h10.5M6.25 4.25V2.75h3.5v1.5M4 4.25l.75 9h6.5l.75-9M6.75 6.75v4M9.25 6.75v4" />,
  gear: <><circle cx="8" cy="8" r="2" /><path d="M8 1.75v1.5M8 12.75v1.5M1.75 8h1.5M12.75 8h1.5M3.6 3.6l1.05 1.05M11.35 11.35l1.05 1.05M3.6 12.4l1.05-1.05M11.35 4.65l1.05-1.05" /></>,
  logo: <><path d="M3 3.25 8 13l5-9.75" /><path d="M5.5 3.25 8 8.25l2.5-5" /></>,
} satisfies Record<string, ReactNode>;

export type NavIconName = keyof typeof paths;

export const NavIcon = ({ name, size }: { name: NavIconName; size?: number }) => <Icon size={size}>{paths[name]}</Icon>;
