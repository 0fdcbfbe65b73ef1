// The decorative scenes of empty and error states: line art in the art tokens. Their
// texts are part of the picture and are read by nobody.

import { t } from "../i18n/translate";

function Scene({ children, label }: { children: React.ReactNode; label?: string }) {
  return (
    <svg className="scene" viewBox="0 0 96 96" width="96" height="96" aria-hidden="true" focusable="false" data-label={label}>
      {children}
    </svg>
  );
}

export function AlertScene() {
  return (
    <Scene>
      <rect x="14" y="22" width="68" height="52" rx="6" fill="var(--art-fill)" stroke="var(--art)" strokeWidth="1.5" />
      <path d="M48 36v16M48 60h.01" stroke="var(--err-ink)" strokeWidth="3" strokeLinecap="round" />
    </Scene>
  );
}

export function SyncScene() {
  return (
    <Scene>
      <rect x="10" y="26" width="76" height="44" rx="6" fill="var(--art-fill)" stroke="var(--art)" strokeWidth="1.5" />
      <path d="M24 48h48" stroke="var(--art-2)" strokeWidth="1.5" strokeDasharray="3 3" className="scene-flow" />
      <text x="48" y="62" textAnchor="middle" fontSize="9" fill="var(--muted)">{t("scene.sync.label")}</text>
    </Scene>
  );
}

export function TeamScene() {
  const folders = [1, 2, 3, 4].map((n) => t(`scene.team.folder_${n}`));
  return (
    <Scene>
      {folders.map((name, i) => (
        <g key={name} transform={`translate(${8 + (i % 2) * 42} ${14 + Math.floor(i / 2) * 38})`}>
          <path d="M0 6h12l4 4h22v22H0z" fill="var(--art-fill)" stroke="var(--art)" strokeWidth="1.5" />
          <text x="19" y="26" textAnchor="middle" fontSize="7" fill="var(--muted)">{name}</text>
        </g>
      ))}
    </Scene>
  );
}
